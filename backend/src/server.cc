/*
 * Builds the hidden `server` command: it declares two flags with defaults, tolerates flags it does
 * not know, and runs the handler NotBuilt returns.
 */
#include "commands.h"
#include "not_built.h"
#include "tandrel/settings.h"

namespace tandrel {

std::unique_ptr<cli::Command> server() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "server";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->Flags().String("addr", 0, ":8078", "server listen addr");
  cmd->Flags().String("db", 0, std::string(paths::DefaultDBDir), "database dir");
  cmd->run = NotBuilt("server");
  return cmd;
}

}  // namespace tandrel
