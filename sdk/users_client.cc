/*
 * Passes the user query to UnaryCall on a stub that the constructor makes once and that copies of
 * the client share.
 */
#include "sdk/users_client.h"

#include "sdk/call.h"

namespace sdk {

UserManagerClient::UserManagerClient(std::shared_ptr<grpc::Channel> channel)
    : stub_(common::UserManager::NewStub(channel)) {}

base::Result<common::UserInfo> UserManagerClient::QueryUserInfo(const base::Context& ctx,
                                                               const common::UserID& req) {
  return UnaryCall(ctx, *stub_, &common::UserManager::Stub::QueryUserInfo, req);
}

}  // namespace sdk
