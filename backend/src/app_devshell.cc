/*
 * Builds the devshell, isDevshell and isDevshellV2 commands from one shared shape, so all three
 * take the same arguments and flags. They differ in their texts and in the name handed to
 * NotBuilt, whose result becomes the run function.
 */
#include "app.h"
#include "not_built.h"

namespace tandrel {
namespace {

std::unique_ptr<cli::Command> shellCommand(std::string use, std::string short_text, std::string long_text) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->short_text = std::move(short_text);
  cmd->long_text = std::move(long_text);
  // Only a minimum is set: the package id must be present, and further words after it are
  // accepted.
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  cmd->Flags().Bool("userapp", 0, false, "Whether multi-instance app");
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> appDevshell() {
  auto cmd = shellCommand("devshell <pkgId>", "app container shell", "Give you a shell. You can do anything.");
  cmd->run = NotBuilt("devshell");
  return cmd;
}

std::unique_ptr<cli::Command> appIsDevshell(App& app) {
  auto cmd = shellCommand("isDevshell <pkgId>", "whether app is devshell status",
                          "Watch current app status whether is devshell status.");
  cmd->run = NotBuilt("isDevshell");
  return cmd;
}

std::unique_ptr<cli::Command> appIsDevshellV2(App& app) {
  auto cmd = shellCommand("isDevshellV2 <pkgId>", "whether app is devshell status",
                          "Watch current app status whether is devshell status.");
  cmd->run = NotBuilt("isDevshellV2");
  return cmd;
}

}  // namespace tandrel
