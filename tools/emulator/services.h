// The gRPC services of the emulated device: PackageManager (Install,
// Uninstall, Resume, QueryApplication) and UserManager (QueryUserInfo).
//
// Every method is registered raw, so the request bytes recorded are the
// bytes that came over the wire, decoded here only for the record and for
// the device's own behaviour.  Each call is recorded when it arrives, takes
// the next step of the script and is answered on a thread of its own, so a
// slow Install or a delayed reply never holds up other calls.
//
// The device's own behaviour, per method:
//   Install           downloads the package from `url` (see install.h); the
//                     application id is the request's appid when present,
//                     else the scenario's install.appid.  The package is
//                     kept as <packages_dir>/<seq>.pkg, seq being the call's
//                     record number.
//   Uninstall         removes the record; NOT_FOUND when there is none.
//   Resume            see Device::Resume.
//   QueryApplication  the records of the ids asked for that exist.
//   QueryUserInfo     uid echoed; role ROLE_ADMIN for administrators, else
//                     ROLE_NORMAL.
// A request that does not decode gets INVALID_ARGUMENT from the device.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/users.grpc.pb.h"
#include "device.h"
#include "install.h"
#include "methods.h"
#include "recorder.h"
#include "scenario.h"
#include "sys/package_manager.grpc.pb.h"

namespace emulator {

// Answers calls: records, scripts, and the device's behaviour.
class Handler {
 public:
  // The referenced objects must outlive the handler.  `packages_dir` empty:
  // packages are not kept.
  Handler(Device& device, Script& script, Recorder& recorder, std::string packages_dir)
      : device_(device), script_(script), recorder_(recorder), packages_dir_(std::move(packages_dir)) {}

  // Settings for installs that start from now on.
  void SetInstallSettings(const InstallSettings& settings);

  grpc::ServerUnaryReactor* Handle(MethodId id, grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                   grpc::ByteBuffer* response);

 private:
  struct Call;
  void Answer(Call& call);
  grpc::Status DeviceReply(Call& call, bool& finished);

  Device& device_;
  Script& script_;
  Recorder& recorder_;
  const std::string packages_dir_;
  std::mutex mu_;
  InstallSettings install_;
};

namespace pm = cloud::quorrel::apis::sys;
namespace um = cloud::quorrel::apis::common;

class PackageManagerService final
    : public pm::PackageManager::WithRawCallbackMethod_Install<
          pm::PackageManager::WithRawCallbackMethod_Uninstall<pm::PackageManager::WithRawCallbackMethod_Resume<
              pm::PackageManager::WithRawCallbackMethod_QueryApplication<pm::PackageManager::Service>>>> {
 public:
  explicit PackageManagerService(Handler& h) : h_(h) {}
  grpc::ServerUnaryReactor* Install(grpc::CallbackServerContext* c, const grpc::ByteBuffer* q,
                                    grpc::ByteBuffer* r) override {
    return h_.Handle(MethodId::kInstall, c, q, r);
  }
  grpc::ServerUnaryReactor* Uninstall(grpc::CallbackServerContext* c, const grpc::ByteBuffer* q,
                                      grpc::ByteBuffer* r) override {
    return h_.Handle(MethodId::kUninstall, c, q, r);
  }
  grpc::ServerUnaryReactor* Resume(grpc::CallbackServerContext* c, const grpc::ByteBuffer* q,
                                   grpc::ByteBuffer* r) override {
    return h_.Handle(MethodId::kResume, c, q, r);
  }
  grpc::ServerUnaryReactor* QueryApplication(grpc::CallbackServerContext* c, const grpc::ByteBuffer* q,
                                             grpc::ByteBuffer* r) override {
    return h_.Handle(MethodId::kQueryApplication, c, q, r);
  }

 private:
  Handler& h_;
};

class UserManagerService final
    : public um::UserManager::WithRawCallbackMethod_QueryUserInfo<um::UserManager::Service> {
 public:
  explicit UserManagerService(Handler& h) : h_(h) {}
  grpc::ServerUnaryReactor* QueryUserInfo(grpc::CallbackServerContext* c, const grpc::ByteBuffer* q,
                                          grpc::ByteBuffer* r) override {
    return h_.Handle(MethodId::kQueryUserInfo, c, q, r);
  }

 private:
  Handler& h_;
};

}  // namespace emulator
