// The resume and uninstall commands: one package-manager call each, on
// behalf of the user named by --uid; nothing is printed on success.
#include "app/app.h"
#include "packages/packages.h"
#include "sdk/pkgm_client.h"
#include "sys/package_manager.pb.h"

namespace tandrel {

namespace sys = cloud::quorrel::apis::sys;

// Builds the request, sends it under a context derived from ctx and uid, and reduces the reply to
// success or its error; the reply's content is dropped.
base::Status App::appResume(const base::Context& ctx, const std::string& appid, const std::string& uid) {
  lazyinit();
  sys::AppInstance req;
  req.set_appid(appid);
  req.set_uid(uid);  // the user id travels here and in the call metadata
  auto reply = pkgm().Resume(ToGrpcContext(ctx, uid), req);
  if (!reply) return base::Fail(reply.error());
  return base::OK();
}

// Works like appResume, but the request has no user id set: uid reaches the call through
// ToGrpcContext alone.
base::Status App::appUninstall(const base::Context& ctx, const std::string& appid, const std::string& uid,
                               bool clear_data) {
  lazyinit();
  sys::UninstallRequest req;
  req.set_appid(appid);
  req.set_clear_data(clear_data);
  auto reply = pkgm().Uninstall(ToGrpcContext(ctx, uid), req);
  if (!reply) return base::Fail(reply.error());
  return base::OK();
}

std::unique_ptr<cli::Command> appResume(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "resume <pkgId>";
  cmd->short_text = "resume app";
  cmd->long_text = "If app status is paused, will resume it";
  // The run function reads args[0] unchecked and relies on this minimum; further arguments are
  // ignored.
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  // Holds app by reference, so the App must outlive the command.
  cmd->run = [&app](cli::Command& cmd, const std::vector<std::string>& args) {
    return app.appResume(cmd.Context(), args[0], cmd.Flags().GetString("uid"));
  };
  return cmd;
}

std::unique_ptr<cli::Command> appUninstall(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "uninstall <pkgId>";
  cmd->short_text = "uninstall app";
  cmd->long_text = "Default don't delete releated data.";
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  // Off by default: a plain "uninstall X" sends clear_data as false, and adding --delete-data
  // sends true.
  cmd->Flags().Bool("delete-data", 0, false, "whether delete data.");
  cmd->run = [&app](cli::Command& cmd, const std::vector<std::string>& args) {
    // The flag names here must match the registered ones, "uid" from AddUidFlag and "delete-data"
    // from above.
    return app.appUninstall(cmd.Context(), args[0], cmd.Flags().GetString("uid"),
                            cmd.Flags().GetBool("delete-data"));
  };
  return cmd;
}

}  // namespace tandrel
