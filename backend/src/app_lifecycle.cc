/*
 * Builds the resume and uninstall commands. Each requires at least the package id, carries the
 * shared --uid flag and takes its run function from NotBuilt.
 */
#include "app.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> appResume(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "resume <pkgId>";
  cmd->short_text = "resume app";
  cmd->long_text = "If app status is paused, will resume it";
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  cmd->run = NotBuilt("resume");
  return cmd;
}

std::unique_ptr<cli::Command> appUninstall(App& app) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "uninstall <pkgId>";
  cmd->short_text = "uninstall app";
  cmd->long_text = "Default don't delete releated data.";
  cmd->args = cli::ArgsRule::Minimum(1);
  AddUidFlag(*cmd);
  // False unless given, in line with the help text that data stays by default.
  cmd->Flags().Bool("delete-data", 0, false, "whether delete data.");
  cmd->run = NotBuilt("uninstall");
  return cmd;
}

}  // namespace tandrel
