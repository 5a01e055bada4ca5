// The command tree of tandrelctl.
//
// Each group of commands lives in a file of its own (cmd_*.cc) with one
// builder declared here; RootCommand (commands.cc) registers them from one
// list, in the order that help shows them.  Adding a command is a builder
// here and a line in that list.
//
// Builders capture the Session by reference: it must outlive the tree.
//
// Thread safety: built and run on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "client/devices.h"
#include "client/session.h"

namespace client {

std::unique_ptr<cli::Command> DeviceCommand(Session& s);      // device add/ls/set/use/rm/trust
std::unique_ptr<cli::Command> LoginCommand(Session& s);       // login
std::unique_ptr<cli::Command> InstallCommand(Session& s);     // install
std::unique_ptr<cli::Command> StatusCommand(Session& s);      // status
std::unique_ptr<cli::Command> ResumeCommand(Session& s);      // resume
std::unique_ptr<cli::Command> UninstallCommand(Session& s);   // uninstall
std::unique_ptr<cli::Command> ShellCommand(Session& s);       // shell
std::unique_ptr<cli::Command> DockerCommand(Session& s);      // docker
std::unique_ptr<cli::Command> ComposeCommand(Session& s);     // compose
std::unique_ptr<cli::Command> ExecCommand(Session& s);        // exec
std::unique_ptr<cli::Command> KeysCommand(Session& s);        // keys ls/grant/reject/revoke/add
std::unique_ptr<cli::Command> SyncCommand(Session& s);        // sync, sync --watch
std::unique_ptr<cli::Command> PullCommand(Session& s);        // pull
std::unique_ptr<cli::Command> BuildCommand(Session& s);       // build
std::unique_ptr<cli::Command> DoctorCommand(Session& s);      // doctor
std::unique_ptr<cli::Command> SshConfigCommand(Session& s);   // ssh-config
std::unique_ptr<cli::Command> DisconnectCommand(Session& s);  // disconnect
std::unique_ptr<cli::Command> VersionCommand(Session& s);     // version
std::unique_ptr<cli::Command> TcpProxyCommand(Session& s);    // tcp-proxy (hidden; ssh's proxy command)

// The root command with every command above.
std::unique_ptr<cli::Command> RootCommand(Session& s);

// Shared by the commands that run a bridge command for a user: the --uid
// flag, and the words "--uid", USER for the command: the flag's value when
// given, else the device's user from login; none when neither is known.
void AddUidFlag(cli::Command& c);
std::vector<std::string> UidWords(const cli::Command& c, const Device& d);

}  // namespace client
