// Client of the package manager service, "cloud.quorrel.apis.sys.PackageManager".
//
// A thin handle over the shared connection.  Each method sends one unary
// call on the given context: the context's outgoing metadata become the
// call's metadata (keys in lower case), its cancellation cancels the call,
// and there is no deadline unless the context has one.  A failed call, an
// undecodable response included, returns the error "rpc error: code =
// <CodeName> desc = <message>" (see sdk/call.h).  Failed calls are not
// repeated.
//
// Thread safety: safe for concurrent calls; copies share the connection.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/error.h"
#include "sys/package_manager.grpc.pb.h"

namespace sdk {

namespace sys = cloud::quorrel::apis::sys;

class PkgManagerClient {
 public:
  explicit PkgManagerClient(std::shared_ptr<grpc::Channel> channel);

  base::Result<google::protobuf::Empty> Install(const base::Context& ctx, const sys::InstallRequest& req);
  base::Result<google::protobuf::Empty> Uninstall(const base::Context& ctx, const sys::UninstallRequest& req);
  base::Result<google::protobuf::Empty> Resume(const base::Context& ctx, const sys::AppInstance& req);
  base::Result<sys::QueryApplicationResponse> QueryApplication(const base::Context& ctx,
                                                               const sys::QueryApplicationRequest& req);

 private:
  std::shared_ptr<sys::PackageManager::Stub> stub_;
};

}  // namespace sdk
