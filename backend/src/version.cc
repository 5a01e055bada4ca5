/*
 * Builds the `version` command with its help texts; running it calls the handler that NotBuilt
 * returns for it.
 */
#include "buildinfo.h"
#include "commands.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> versionCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "version";
  cmd->short_text = "print current version.";
  cmd->long_text = "print tandrel build time and git commit hash.";
  cmd->run = NotBuilt("version");
  return cmd;
}

}  // namespace tandrel
