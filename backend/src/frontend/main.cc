// Process entry: the container engine default, the shared App,
// the command tree, the command runner, the "cmd:" line and the exit status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/file.h"
#include "cli/command.h"
#include "containers/containers.h"
#include "containers/docker.h"
#include "frontend/version.h"
#include "image/build.h"
#include "keys/add_key.h"
#include "keys/server.h"
#include "packages/packages.h"
#include "relay/rsync.h"
#include "tandrel/settings.h"

namespace {

// Ends the process at once, without waiting for tasks a command left
// running, after pushing out whatever the command buffered.
[[noreturn]] void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The container engine address: unset and empty both get the default.
  const char* docker_host = std::getenv("DOCKER_HOST");
  if (docker_host == nullptr || *docker_host == '\0') {
    ::setenv("DOCKER_HOST", std::string(tandrel::paths::DefaultDockerHost).c_str(), 1);
  }

  // 2. The shared App, not yet connected.
  std::unique_ptr<tandrel::App> app = tandrel::NewApp();

  // 3. The root command.
  cli::Command root;
  root.use = "tandrel";
  root.short_text = "tandrel tools";

  // 4. The hidden service commands.
  root.AddCommand(tandrel::forwardRsync());
  root.AddCommand(tandrel::server());

  // 5. The rest, in order of registration.
  root.AddCommand(tandrel::versionCommand());
  root.AddCommand(tandrel::addSSHPublicKey());
  root.AddCommand(tandrel::appInstall(*app));
  root.AddCommand(tandrel::appResume(*app));
  root.AddCommand(tandrel::appStatus(*app));
  root.AddCommand(tandrel::appUninstall(*app));
  root.AddCommand(tandrel::appDevshell());
  root.AddCommand(tandrel::appIsDevshell(*app));
  root.AddCommand(tandrel::appIsDevshellV2(*app));
  root.AddCommand(tandrel::buildImage());
  root.AddCommand(tandrel::qrlDocker());
  root.AddCommand(tandrel::qrlDockerCompose());

  // 6. No completion command: the runner offers none.

  // 7. Run.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  base::Status st = cli::Execute(root, args);

  // 8. The "cmd:" line and the exit status.
  if (!st) {
    const char* original = std::getenv("SSH_ORIGINAL_COMMAND");
    std::cout.flush();
    std::fflush(stdout);
    base::WriteAll(1, std::string("cmd:  ") + (original ? original : "") + "\n");
    Exit(1);
  }
  Exit(0);
}
