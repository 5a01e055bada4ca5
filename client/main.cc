// tandrelctl: process entry.  The client's own flags come first, then the
// command word; the command tree is built in the files of this folder.
//
// Exit status: 0 on success; the bridge's own status for the commands that
// run one (0, 1, or 2 when the device has no system API); 1 for every error
// of the client itself.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "client/commands.h"
#include "client/session.h"

int main(int argc, char** argv) {
  // A device that stops reading an upload ends it with its own status;
  // children start with the default disposition again.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = client::ParseGlobals(args);
  if (!parsed) {
    std::fprintf(stderr, "Error: %s\nRun 'tandrelctl --help' for usage.\n", parsed.error().text().c_str());
    return 1;
  }
  client::Session session(parsed->first);
  auto root = client::RootCommand(session);
  if (!cli::Execute(*root, parsed->second)) return 1;
  return session.exit_status;
}
