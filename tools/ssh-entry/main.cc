// tandrel-ssh-entry: the SSH server's forced command on the emulated device.
//
//   tandrel-ssh-entry PROGRAM [ARG...]
//
// Runs PROGRAM (an absolute path) with ARG... followed by the words of the
// command line that the SSH client sent, taken from SSH_ORIGINAL_COMMAND and
// split as split.h describes.  No shell ever sees the client's text.  The
// environment, SSH_ORIGINAL_COMMAND included, and the standard streams pass
// on unchanged but for the mark below; the program replaces this process, so its exit status is
// the session's.
//
// Only the one-shot commands run this way.  Two guards keep the device's own
// services (`server`, `forward-rsync`) from starting over SSH: a command
// line that plainly names one (services.h) runs nothing, and every program
// started gets the mark of base/ssh_entry.h in its environment (set here
// whatever the client sent), on which the services refuse to run however
// the program reads its arguments.
//
// Exit status of its own: 1 when the command line cannot be split (an
// unterminated quote), names a service, or the mark cannot be set, 127
// when PROGRAM cannot be started, 2 for a usage error.  Each writes one
// line to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/ssh_entry.h"
#include "services.h"
#include "split.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: tandrel-ssh-entry /ABSOLUTE/PROGRAM [ARG...]\n");
    return 2;
  }
  const char* line = std::getenv("SSH_ORIGINAL_COMMAND");
  auto words = sshentry::SplitWords(line ? line : "");
  if (!words) {
    std::fprintf(stderr, "tandrel-ssh-entry: cannot split the command line: %s\n", words.error().text().c_str());
    return 1;
  }
  if (auto service = sshentry::ServiceNamed(*words); !service.empty()) {
    std::fputs(base::ServiceRefusal(service).c_str(), stderr);
    return 1;
  }
  if (::setenv(base::kSshEntryMark, "1", 1) != 0) {
    std::fprintf(stderr, "tandrel-ssh-entry: cannot mark the environment: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<char*> args(argv + 1, argv + argc);
  for (std::string& w : *words) args.push_back(w.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::fprintf(stderr, "tandrel-ssh-entry: cannot run %s: %s\n", args[0], std::strerror(errno));
  return 127;
}
