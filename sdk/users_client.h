// Client of the user manager service, "cloud.quorrel.apis.common.UserManager".
//
// A thin handle over the shared connection, with the call contract of
// PkgManagerClient (sdk/pkgm_client.h).
//
// Thread safety: safe for concurrent calls; copies share the connection.
#pragma once

#include <memory>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/error.h"
#include "common/users.grpc.pb.h"

namespace sdk {

namespace common = cloud::quorrel::apis::common;

class UserManagerClient {
 public:
  explicit UserManagerClient(std::shared_ptr<grpc::Channel> channel);

  base::Result<common::UserInfo> QueryUserInfo(const base::Context& ctx, const common::UserID& req);

 private:
  std::shared_ptr<common::UserManager::Stub> stub_;
};

}  // namespace sdk
