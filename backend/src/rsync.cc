#include "commands.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> forwardRsync() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "forward-rsync";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->run = NotBuilt("forward-rsync");
  return cmd;
}

}  // namespace tandrel
