/*
 * Creates Apps and registers the shared --uid flag. The first lazyinit call on an App writes a
 * line to standard error and ends the process with status 2.
 */
#include "app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sdk/pkgm_client.h"

namespace tandrel {

App::App() = default;
App::~App() = default;

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

void App::lazyinit() {
  std::call_once(once_, [] {
    std::fputs("system API connection: not built yet\n", stderr);
    // _Exit does not flush stdio buffers, so pending standard output is pushed out first.
    std::fflush(stdout);
    std::_Exit(2);
  });
}

sdk::PkgManagerClient& App::pkgm() { return *pkgm_; }

void AddUidFlag(cli::Command& cmd) {
  cmd.Flags().String("uid", 0, "",
                     "pkgm install need current user uid(might to get the uid from ssh pam module feture)");
}

}  // namespace tandrel
