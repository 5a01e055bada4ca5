// Device: the state of the emulated device's package and user managers.
//
// It holds one record (an AppInfo) per application id and the set of
// administrator user ids.  Records keep the order in which their ids first
// appeared.
//
// Thread safety: every method may be called from any thread; each one is
// atomic on its own.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sys/package_manager.pb.h"

namespace emulator {

using AppInfo = cloud::quorrel::apis::sys::AppInfo;
using AppStatus = cloud::quorrel::apis::sys::AppStatus;

class Device {
 public:
  // Replaces every record.
  void SetApps(std::vector<AppInfo> apps);
  void SetAdmins(std::set<std::string> admins);

  bool IsAdmin(const std::string& uid) const;

  // The records of the ids asked for that exist, in the order asked; an id
  // asked twice is answered twice.
  std::vector<AppInfo> Query(const std::vector<std::string>& ids) const;

  // Creates or replaces the record of info.appid().
  void Put(const AppInfo& info);

  // Sets the download progress of `appid` (a no-op once the record is gone).
  void SetProgress(const std::string& appid, uint64_t current, uint64_t total);

  // Sets the status of `appid`; `error_reason`, when not empty, is stored
  // with it.  `keep_progress` false drops the download progress.  A no-op
  // once the record is gone.
  void SetStatus(const std::string& appid, AppStatus status, bool keep_progress,
                 const std::string& error_reason = "");

  // Removes the record.  NOT_FOUND when there is none.
  grpc::Status Uninstall(const std::string& appid);

  // Paused becomes Installed; Installed stays as it is; NOT_FOUND when there
  // is no record, FAILED_PRECONDITION for any other status.
  grpc::Status Resume(const std::string& appid);

 private:
  AppInfo* FindLocked(const std::string& appid);

  mutable std::mutex mu_;
  std::vector<AppInfo> apps_;
  std::set<std::string> admins_;
};

}  // namespace emulator
