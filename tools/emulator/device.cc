/*
 * Keeps the emulated device's application records in a vector and its administrators in a set,
 * both guarded by one mutex. The public methods take the lock for their whole body and hand out
 * copies, never references into the state. Records are found by a linear search on the application
 * id, so their position carries no meaning for lookups.
 */
#include "device.h"

#include <algorithm>

namespace emulator {

namespace sys = cloud::quorrel::apis::sys;

void Device::SetApps(std::vector<AppInfo> apps) {
  std::lock_guard<std::mutex> lock(mu_);
  apps_ = std::move(apps);
}

void Device::SetAdmins(std::set<std::string> admins) {
  std::lock_guard<std::mutex> lock(mu_);
  admins_ = std::move(admins);
}

bool Device::IsAdmin(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  return admins_.contains(uid);
}

std::vector<AppInfo> Device::Query(const std::vector<std::string>& ids) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AppInfo> out;
  for (const std::string& id : ids) {
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const AppInfo& a) { return a.appid() == id; });
    if (it != apps_.end()) out.push_back(*it);
  }
  return out;
}

// The caller must hold mu_, which is not recursive, so this does not lock. The pointer is good
// only until the lock is released or apps_ changes, as push_back and erase may move the records.
AppInfo* Device::FindLocked(const std::string& appid) {
  auto it = std::find_if(apps_.begin(), apps_.end(), [&](const AppInfo& a) { return a.appid() == appid; });
  return it == apps_.end() ? nullptr : &*it;
}

void Device::Put(const AppInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  // Assigning in place keeps the record's position; only an unknown id goes to the end.
  if (AppInfo* a = FindLocked(info.appid())) {
    *a = info;
  } else {
    apps_.push_back(info);
  }
}

void Device::SetProgress(const std::string& appid, uint64_t current, uint64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  if (AppInfo* a = FindLocked(appid)) {
    // Both numbers change under one lock, so Query cannot return a new current with an old total.
    a->mutable_download_progress()->set_current(current);
    a->mutable_download_progress()->set_total(total);
  }
}

void Device::SetStatus(const std::string& appid, AppStatus status, bool keep_progress,
                       const std::string& error_reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (AppInfo* a = FindLocked(appid)) {
    a->set_status(status);
    if (!keep_progress) a->clear_download_progress();
    // An empty reason leaves the one already stored untouched; it does not clear it.
    if (!error_reason.empty()) a->set_error_reason(error_reason);
  }
}

grpc::Status Device::Uninstall(const std::string& appid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(apps_.begin(), apps_.end(), [&](const AppInfo& a) { return a.appid() == appid; });
  if (it == apps_.end()) return {grpc::StatusCode::NOT_FOUND, "application not found: " + appid};
  apps_.erase(it);
  return grpc::Status::OK;
}

grpc::Status Device::Resume(const std::string& appid) {
  std::lock_guard<std::mutex> lock(mu_);
  AppInfo* a = FindLocked(appid);
  if (a == nullptr) return {grpc::StatusCode::NOT_FOUND, "application not found: " + appid};
  switch (a->status()) {
    case sys::Paused:
      a->set_status(sys::Installed);
      return grpc::Status::OK;
    // Succeeds without a change, so resuming twice gives OK both times.
    case sys::Installed:
      return grpc::Status::OK;
    default:
      return {grpc::StatusCode::FAILED_PRECONDITION,
              "application " + appid + " cannot be resumed in status " + std::to_string(a->status())};
  }
}

}  // namespace emulator
