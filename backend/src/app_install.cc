/*
 * Defines the install command and the App operation of the same name. The operation ignores its
 * arguments and returns a failed status; the command's usage marks the file name as optional.
 */
#include "app.h"
#include "not_built.h"

namespace tandrel {

base::Status App::appInstall(const base::Context&, const std::string&, std::shared_ptr<const std::string>) {
  return base::Fail("install: not built yet");
}

std::unique_ptr<cli::Command> appInstall(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "install [filename]";
  cmd->short_text = "install qar";
  cmd->long_text = "If FILENAME don't exist, will read stdin.";
  AddUidFlag(*cmd);
  cmd->Flags().String("pkgId", 0, "", "use pkgId to output progress.");
  cmd->run = NotBuilt("install");
  return cmd;
}

}  // namespace tandrel
