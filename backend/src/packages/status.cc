// The status command and App's status operations: getAppInfo, appStatus and
// the progress follower appStatusFollow.
#include <chrono>

#include "app/app.h"
#include "packages/packages.h"
#include "base/file.h"
#include "packages/follower.h"
#include "sdk/pkgm_client.h"
#include "sys/package_manager.pb.h"

namespace tandrel {

namespace sys = cloud::quorrel::apis::sys;

// The follower's polling interval; a fresh one starts for every pass.
constexpr auto kFollowInterval = std::chrono::milliseconds(150);

base::Result<AppInfo> App::getAppInfo(const base::Context& ctx, const std::string& appid) {
  sys::QueryApplicationRequest req;
  req.add_appid_list(appid);
  auto reply = pkgm().QueryApplication(ctx, req);
  if (!reply) return base::Fail(reply.error());
  // The first record is the application's; its appid is not compared.
  if (reply->info_list_size() == 0) return base::Fail("don't find app info.");
  return reply->info_list(0);
}

base::Result<std::string> App::appStatus(const base::Context& ctx, const std::string& appid,
                                         const std::string& uid) {
  lazyinit();
  auto info = getAppInfo(ToGrpcContext(ctx, uid), appid);
  if (!info) return base::Fail(info.error());
  return std::string(StatusName(info->status()));
}

void App::appStatusFollow(const base::Context& ctx, const std::string& appid, const std::string& uid,
                          const Writer& w) {
  lazyinit();
  const base::Context call_ctx = ToGrpcContext(ctx, uid);
  FollowStatus([&] { return ctx.WaitFor(kFollowInterval); }, [&] { return getAppInfo(call_ctx, appid); }, w);
}

std::unique_ptr<cli::Command> appStatus(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "status <pkgId>";
  cmd->short_text = "watch app status";
  cmd->long_text = "This status was provided by pkgm, not `qm status`";
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  cmd->run = [&app](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    auto name = app.appStatus(cmd.Context(), args[0], cmd.Flags().GetString("uid"));
    if (!name) return base::Fail(name.error());
    base::WriteStdout(*name);  // no line feed: the caller reads the bare name
    return base::OK();
  };
  return cmd;
}

}  // namespace tandrel
