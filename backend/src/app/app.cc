#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "sdk/gateway.h"
#include "sdk/pkgm_client.h"

namespace tandrel {

App::App() : App([](const base::Context& ctx) { return sdk::NewAPIGateway(ctx); }) {}

App::App(GatewayConnector connect) : connect_(std::move(connect)) {}

App::~App() {
  // Deliberately leaked; see the header.
  (void)pkgm_.release();
}

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::lazyinit() {
  std::call_once(once_, [this] {
    auto gateway = connect_(base::Context::Background());
    if (!gateway) {
      // The command runner must not report this failure: stop here.
      std::fflush(stdout);
      const std::string line = gateway.error().text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      _exit(2);
    }
    // Only the package manager is kept; its client holds the connection.
    pkgm_ = std::make_unique<sdk::PkgManagerClient>((*gateway)->PkgManager);
  });
}

sdk::PkgManagerClient& App::pkgm() {
  lazyinit();
  return *pkgm_;
}

base::Context ToGrpcContext(const base::Context& ctx, const std::string& uid) {
  return ctx.WithOutgoing({{"X-Qm-User-Id", uid}, {"X_QRLAPI_UID", uid}});
}

void AddUidFlag(cli::Command& cmd) {
  cmd.Flags().String("uid", 0, "",
                     "pkgm install need current user uid(might to get the uid from ssh pam module feture)");
}

}  // namespace tandrel
