/*
 * Builds qrl-docker and qrl-docker-compose. Both switch flag parsing off, so words such as -it are
 * not taken as this tool's own flags, and neither registers flags or an argument rule.
 */
#include "commands.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> qrlDocker() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "qrl-docker";
  cmd->short_text = "quorrel cloud apps docker.";
  cmd->long_text = "Give you my docker.";
  cmd->flag_parsing = cli::FlagParsing::kOff;
  cmd->run = NotBuilt("qrl-docker");
  return cmd;
}

std::unique_ptr<cli::Command> qrlDockerCompose() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "qrl-docker-compose";
  cmd->short_text = "quorrel cloud apps docker-compose.";
  cmd->long_text = "Give you my docker-compose.";
  cmd->flag_parsing = cli::FlagParsing::kOff;
  cmd->run = NotBuilt("qrl-docker-compose");
  return cmd;
}

}  // namespace tandrel
