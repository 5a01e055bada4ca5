// The mark of a program that the device's SSH entry started.
//
// The SSH entry (tools/ssh-entry) runs the one-shot commands for SSH
// clients.  It always sets kSshEntryMark in the environment of the program
// it starts, overwriting whatever value a client sent through SSH's
// environment passing; a client can add variables that way but never remove
// one, so no client can start a program without the mark.  The device's
// long-running services refuse to run when it is present, which does not
// depend on how either program reads a command line.
//
// Thread safety: read-only use of the environment; call before any thread
// changes it.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Name of the variable; its value does not matter, only its presence.
inline constexpr char kSshEntryMark[] = "TANDREL_SSH_ENTRY";

// The entry's refusal of a service, one line: "tandrel-ssh-entry: NAME is a
// service of the device and is not started over SSH\n".
std::string ServiceRefusal(std::string_view service);

// When the environment carries kSshEntryMark, writes ServiceRefusal(service)
// to standard error and ends the process with status 1 before anything of
// the service is made.  Otherwise returns.
void RefuseServiceStartedOverSsh(std::string_view service);

}  // namespace base
