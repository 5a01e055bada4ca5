// The package manager's install, as the emulated device performs it.
//
// An install has two phases.  Download: the record of the application is
// created (or replaced) with status Downloading, and its download progress
// follows the bytes as they arrive (total from Content-Length, or equal to
// the bytes so far when the response has none).  Install: once the whole
// package is held, the status is Installing for a while, then Installed and
// the progress is dropped.  A failed download leaves the record Failed with
// the reason in error_reason.
//
// Thread safety: the functions may run on several threads at once, also for
// the same application id (the last writer wins).
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <string>

#include "device.h"
#include "fetch.h"

namespace emulator {

struct InstallSettings {
  // The application id of an install whose request carries no appid.
  std::string appid = "com.example.demo";
  // How long the status stays Installing.
  std::chrono::milliseconds installing{500};
  // Answer the call once the package is held, instead of once Installed.
  bool reply_when_downloaded = false;
  FetchOptions fetch;
};

// The download phase.  Writes the package to `keep_path` unless it is empty.
// Errors: CANCELLED when `cancelled` turns true, UNAVAILABLE
// "download failed: <reason>" for any other failure of the transfer,
// INTERNAL when the package cannot be written.
grpc::Status DownloadPackage(Device& device, const InstallSettings& settings, const std::string& url,
                             const std::string& appid, const std::string& keep_path,
                             const std::function<bool()>& cancelled);

// The install phase: Installing, a pause of settings.installing, Installed.
void CompleteInstall(Device& device, const InstallSettings& settings, const std::string& appid);

}  // namespace emulator
