// App: the lazily connected front of the package manager, shared by the
// one-shot commands (install, status, resume, uninstall, isDevshell,
// isDevshellV2), and the constructors of those commands.
//
// An App is created empty by NewApp and connects to the system API on the
// first operation (lazyinit).  A failed connection ends the process with
// status 2.  The connection is never closed.
//
// Thread safety: every operation may be called from several threads; the
// connection is made once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace cloud::quorrel::apis::sys {
class AppInfo;
}
namespace sdk {
class PkgManagerClient;
}

namespace tandrel {

using AppInfo = cloud::quorrel::apis::sys::AppInfo;
// Where the progress follower writes.
using Writer = std::function<void(std::string_view)>;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Connects once per process; concurrent callers wait for the first.  On
  // failure writes the error's text to standard error and exits with 2.
  void lazyinit();

  // Package installation: serves rawData over a one-shot HTTP listener and
  // asks the package manager to install from it.
  base::Status appInstall(const base::Context& ctx, const std::string& uid,
                          std::shared_ptr<const std::string> rawData);

  // Status and progress.  getAppInfo expects a connected App and a context
  // that already carries the user metadata.
  base::Result<AppInfo> getAppInfo(const base::Context& ctx, const std::string& appid);
  base::Result<std::string> appStatus(const base::Context& ctx, const std::string& appid, const std::string& uid);
  void appStatusFollow(const base::Context& ctx, const std::string& appid, const std::string& uid,
                       const Writer& w);

  // Resume and uninstall.
  base::Status appResume(const base::Context& ctx, const std::string& appid, const std::string& uid);
  base::Status appUninstall(const base::Context& ctx, const std::string& appid, const std::string& uid,
                            bool clear_data);

  // Developer-shell marker check (connects first, makes no call).
  bool appIsDevShell(const std::string& appid, const std::string& uid, bool multi_instance);

  // The package-manager client; valid after lazyinit.
  sdk::PkgManagerClient& pkgm();

 private:
  std::once_flag once_;
  std::unique_ptr<sdk::PkgManagerClient> pkgm_;
};

// An empty, unconnected App.
std::unique_ptr<App> NewApp();

// Command constructors.
std::unique_ptr<cli::Command> appInstall(App& app);
std::unique_ptr<cli::Command> appResume(App& app);
std::unique_ptr<cli::Command> appStatus(App& app);
std::unique_ptr<cli::Command> appUninstall(App& app);
std::unique_ptr<cli::Command> appDevshell();
std::unique_ptr<cli::Command> appIsDevshell(App& app);
std::unique_ptr<cli::Command> appIsDevshellV2(App& app);

// The shared --uid flag of the application commands.
void AddUidFlag(cli::Command& cmd);

}  // namespace tandrel
