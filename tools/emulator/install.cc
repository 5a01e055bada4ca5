/*
 * Performs the two phases of an install and reports each step to the Device, where the
 * application's record holds the state. DownloadPackage fetches the package into memory,
 * optionally stores it, and returns OK with the status still Downloading. CompleteInstall does not
 * check for an earlier failure, so it must be called only after DownloadPackage has returned OK.
 */
#include "install.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/logger.h"

namespace emulator {

namespace sys = cloud::quorrel::apis::sys;

namespace {

// Writes `data` to `path` through a temporary file, so that the file appears
// whole or not at all.
bool WriteWhole(const std::string& path, const std::string& data) {
  std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    // Tested after close(), which flushes: a failed open, write or flush all show up here, before
    // the rename can publish a short file.
    if (!out) return false;
  }
  // Both names are in the same directory, so the rename replaces an existing package in one step.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

grpc::Status DownloadPackage(Device& device, const InstallSettings& settings, const std::string& url,
                             const std::string& appid, const std::string& keep_path,
                             const std::function<bool()>& cancelled) {
  AppInfo info;
  info.set_appid(appid);
  info.set_status(sys::Downloading);
  info.mutable_download_progress();  // present from the start, 0 of 0
  device.Put(info);

  auto body = Fetch(
      url, settings.fetch,
      [&](const FetchProgress& p) { device.SetProgress(appid, p.current, p.total.value_or(p.current)); },
      cancelled);
  if (!body) {
    const std::string& reason = body.error().text();
    base::Logf("install {}: download of {} failed: {}", appid, url, reason);
    device.SetStatus(appid, sys::Failed, true, reason);
    // Relies on the exact error text that Fetch gives when the `cancelled` callback returned true.
    if (reason == "cancelled") return {grpc::StatusCode::CANCELLED, "install cancelled"};
    return {grpc::StatusCode::UNAVAILABLE, "download failed: " + reason};
  }
  device.SetProgress(appid, body->size(), body->size());
  if (!keep_path.empty() && !WriteWhole(keep_path, *body)) {
    device.SetStatus(appid, sys::Failed, true, "cannot store the package");
    return {grpc::StatusCode::INTERNAL, "cannot store the package"};
  }
  base::Logf("install {}: received {} bytes from {}", appid, body->size(), url);
  return grpc::Status::OK;
}

void CompleteInstall(Device& device, const InstallSettings& settings, const std::string& appid) {
  device.SetStatus(appid, sys::Installing, true);
  std::this_thread::sleep_for(settings.installing);
  device.SetStatus(appid, sys::Installed, false);
}

}  // namespace emulator
