/*
 * Builds the command tree and the user-id words that commands share. RootCommand fills in the
 * root's help text, then calls the builders in turn with the same Session and hands each finished
 * command to the root. UidWords reads the flag that AddUidFlag registers, so a command needs both.
 */
#include "client/commands.h"

namespace client {

std::unique_ptr<cli::Command> RootCommand(Session& s) {
  auto root = std::make_unique<cli::Command>();
  root->use = "tandrelctl";
  root->short_text = "the workstation's client of a tandrel device";
  root->long_text =
      "tandrelctl: the workstation's client of a tandrel device.\n"
      "\n"
      "Its own flags come before the command word:\n"
      "  -d, --device NAME   act on device NAME (default: $TANDREL_DEVICE, else the default device)\n"
      "      --no-share      use an SSH connection of this command's own";
  root->run_errors_without_usage = true;
  using Builder = std::unique_ptr<cli::Command> (*)(Session&);
  static constexpr Builder kCommands[] = {
      DeviceCommand, LoginCommand,   InstallCommand, StatusCommand,    ResumeCommand,
      UninstallCommand, ShellCommand, DockerCommand, ComposeCommand,   ExecCommand,
      SyncCommand,   PullCommand,      BuildCommand,
      KeysCommand,    DoctorCommand, SshConfigCommand, DisconnectCommand, VersionCommand, TcpProxyCommand,
  };
  for (Builder b : kCommands) root->AddCommand(b(s));
  return root;
}

void AddUidFlag(cli::Command& c) {
  c.Flags().String("uid", 0, "", "the user id to act for (default: the user of the last login)");
}

std::vector<std::string> UidWords(const cli::Command& c, const Device& d) {
  // The test is whether the flag was given, not what it holds: with a device user of 7, --uid 9
  // yields "--uid", "9", and no flag yields "--uid", "7".
  if (c.Flags().Changed("uid")) return {"--uid", c.Flags().GetString("uid")};
  if (d.user) return {"--uid", *d.user};
  return {};
}

}  // namespace client
