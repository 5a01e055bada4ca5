/*
 * Forwards each package manager request to UnaryCall, together with the caller's context, the
 * client's stub and a pointer to the generated stub method that names the RPC. The methods keep no
 * state between calls, and the outcome of UnaryCall is returned as it is.
 */
#include "sdk/pkgm_client.h"

#include "sdk/call.h"

namespace sdk {

// NewStub returns a unique_ptr; storing it as a shared_ptr makes the client copyable, with copies
// using one stub.
PkgManagerClient::PkgManagerClient(std::shared_ptr<grpc::Channel> channel)
    : stub_(sys::PackageManager::NewStub(channel)) {}

base::Result<google::protobuf::Empty> PkgManagerClient::Install(const base::Context& ctx,
                                                               const sys::InstallRequest& req) {
  return UnaryCall(ctx, *stub_, &sys::PackageManager::Stub::Install, req);
}

base::Result<google::protobuf::Empty> PkgManagerClient::Uninstall(const base::Context& ctx,
                                                                 const sys::UninstallRequest& req) {
  return UnaryCall(ctx, *stub_, &sys::PackageManager::Stub::Uninstall, req);
}

base::Result<google::protobuf::Empty> PkgManagerClient::Resume(const base::Context& ctx,
                                                              const sys::AppInstance& req) {
  return UnaryCall(ctx, *stub_, &sys::PackageManager::Stub::Resume, req);
}

base::Result<sys::QueryApplicationResponse> PkgManagerClient::QueryApplication(
    const base::Context& ctx, const sys::QueryApplicationRequest& req) {
  return UnaryCall(ctx, *stub_, &sys::PackageManager::Stub::QueryApplication, req);
}

}  // namespace sdk
