/*
 * Builds the hidden `add-ssh-public-key` command, which declares no flags, tolerates unknown ones
 * and runs NotBuilt's handler.
 */
#include "commands.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> addSSHPublicKey() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "add-ssh-public-key";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->run = NotBuilt("add-ssh-public-key");
  return cmd;
}

}  // namespace tandrel
