// App: the lazily connected front of the package manager, shared by the
// one-shot commands (install, status, resume, uninstall, isDevshell,
// isDevshellV2).
//
// This folder holds the connection (lazyinit, pkgm, ToGrpcContext); the
// operations that use it are defined where their commands live: package
// installation, status and lifecycle in packages/, the developer-shell check
// in containers/.  A binary that calls one links that folder's library.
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
struct APIGateway;
}

namespace tandrel {

class PackageBytes;
using AppInfo = cloud::quorrel::apis::sys::AppInfo;
// Where the progress follower writes.
using Writer = std::function<void(std::string_view)>;

// Builds the system API connection; NewApp's App uses sdk::NewAPIGateway
// with the device's fixed paths.  Blocks until connected or `ctx` ends.
using GatewayConnector = std::function<base::Result<std::shared_ptr<sdk::APIGateway>>(const base::Context&)>;

class App {
 public:
  // An empty App that connects to the device's system API on first use.
  App();
  // An empty App that connects through `connect` on first use.
  explicit App(GatewayConnector connect);
  // Leaves the connection open: it ends with the process, and a task that
  // still calls through pkgm() must not find its client gone.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Connects once per App (with a background context, so it waits for as
  // long as the service is unreachable); concurrent callers wait for the
  // first.  On failure flushes standard output, writes the error's text and
  // a line feed to standard error and ends the process at once with status
  // 2, without unwinding or running exit handlers.
  void lazyinit();

  // Package installation: serves rawData over a one-shot HTTP listener and
  // asks the package manager to install from it.
  base::Status appInstall(const base::Context& ctx, const std::string& uid,
                          std::shared_ptr<const PackageBytes> rawData);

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

  // The package-manager client; connects first (lazyinit) if need be.
  sdk::PkgManagerClient& pkgm();

 private:
  GatewayConnector connect_;
  std::once_flag once_;
  std::unique_ptr<sdk::PkgManagerClient> pkgm_;  // set once, under once_
};

// An empty, unconnected App.
std::unique_ptr<App> NewApp();

// `ctx` with the acting user's id as its outgoing call metadata: exactly the
// entries "X-Qm-User-Id" and "X_QRLAPI_UID" (lower case on the wire), both
// with `uid` as value, also when `uid` is empty.  Metadata that `ctx`
// already carried is replaced, not merged.
base::Context ToGrpcContext(const base::Context& ctx, const std::string& uid);

// The shared --uid flag of the application commands.
void AddUidFlag(cli::Command& cmd);

}  // namespace tandrel
