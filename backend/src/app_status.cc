/*
 * Builds the status command, which requires at least the package id and carries the shared --uid
 * flag.
 */
#include "app.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> appStatus(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "status <pkgId>";
  cmd->short_text = "watch app status";
  cmd->long_text = "This status was provided by pkgm, not `qm status`";
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  cmd->run = NotBuilt("status");
  return cmd;
}

}  // namespace tandrel
