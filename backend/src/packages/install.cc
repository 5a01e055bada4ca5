// The install command and App::appInstall: the package is read whole, served
// by a one-shot HTTP server, and the package manager is asked to install it
// from there.
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "packages/packages.h"
#include "base/file.h"
#include "packages/follower.h"
#include "packages/package_bytes.h"
#include "packages/package_server.h"
#include "sdk/pkgm_client.h"
#include "sys/package_manager.pb.h"
#include "tandrel/settings.h"

namespace tandrel {

namespace sys = cloud::quorrel::apis::sys;

namespace {

// The URL under which the package manager reaches the bridge's own
// container: no path, no trailing slash.
std::string PackageURL(uint16_t port) {
  return "http://app." + std::string(SelfAppID) + "." + std::string(AppDomain) + ":" + std::to_string(port);
}

}  // namespace

base::Status App::appInstall(const base::Context& ctx, const std::string& uid,
                             std::shared_ptr<const PackageBytes> rawData) {
  lazyinit();
  auto server = PackageServer::Start(std::move(rawData), "0.0.0.0", 0);
  if (!server) return base::Fail(server.error());
  // The server closes its listener when it goes out of scope, on every way
  // out; transfers already under way are not waited for.
  sys::InstallRequest req;
  req.set_url(PackageURL((*server)->port()));
  auto reply = pkgm().Install(ToGrpcContext(ctx, uid), req);
  (*server)->Close();
  if (!reply) return base::Fail(reply.error());
  return base::OK();
}

std::unique_ptr<cli::Command> appInstall(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "install [filename]";
  cmd->short_text = "install qar";
  cmd->long_text = "If FILENAME don't exist, will read stdin.";
  AddUidFlag(*cmd);
  cmd->Flags().String("pkgId", 0, "", "use pkgId to output progress.");
  cmd->run = [&app](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    // A named file that cannot be read is an error: standard input is then
    // left alone.
    auto data = args.empty() ? PackageBytes::ReadFd(0, "/dev/stdin") : PackageBytes::ReadFile(args[0]);
    if (!data) return base::Fail(data.error());

    const std::string uid = cmd.Flags().GetString("uid");
    const std::string pkg_id = cmd.Flags().GetString("pkgId");
    auto [ctx, cancel] = base::WithCancel(cmd.Context());
    if (!pkg_id.empty()) {
      // Not joined: the follower leaves at its next wait once ctx is
      // cancelled, and the process may end before that.  A thread that the
      // system refuses ends the command before anything is installed.
      try {
        std::thread([&app, ctx, pkg_id, uid] { app.appStatusFollow(ctx, pkg_id, uid, base::WriteStdout); }).detach();
      } catch (const std::system_error& e) {
        cancel();
        return base::Fail("start the progress follower: " + e.code().message());
      }
    }
    auto status = app.appInstall(ctx, uid, std::move(*data));
    cancel();
    return status;
  };
  return cmd;
}

}  // namespace tandrel
