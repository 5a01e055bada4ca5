// Child processes: start a program, wait for its end.
//
// The program is looked up on the search path (PATH of the environment in
// force for the child, or of this process) unless its name holds a "/".
// Standard streams are inherited, taken from a file descriptor, or sent to
// /dev/null.
//
// Errors: a program that cannot be found or started gives
//   exec: "NAME": <reason>
// a non-zero exit gives "exit status N", a death by signal "signal: NAME".
//
// Thread safety: Run and Start may be called from several threads at once;
// one Child is waited for by one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct Stream {
  enum class Kind { kInherit, kFd, kNull };
  Kind kind = Kind::kInherit;
  int fd = -1;

  static Stream Inherit() { return {}; }
  static Stream Fd(int fd) { return {Kind::kFd, fd}; }
  static Stream Null() { return {Kind::kNull, -1}; }
};

struct Command {
  std::string program;             // looked up on PATH unless it holds "/"
  std::vector<std::string> args;   // arguments after the program name
  std::optional<std::string> dir;  // working directory; unset: this process's
  // Full environment as "KEY=VALUE" entries; unset: this process's.  When a
  // key repeats, the last entry wins.
  std::optional<std::vector<std::string>> env;
  Stream in, out, err;
};

// Runs the command and waits for it to end.
Status Run(const Command& cmd);

// A started child process that has not been waited for yet.  Move-only.
// Destroying a Child that was not waited for kills the child (SIGKILL) and
// reaps it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Sends `sig` to the child; a no-op once it has been waited for.
  void Signal(int sig) const;
  // Waits for the child to end and reaps it; the result reads as Run's.
  Status Wait();

 private:
  void Reset();  // kills and reaps a running child

  pid_t pid_ = -1;
};

// Starts the command as Run does, without waiting.  Fails as Run does when
// the program cannot be found or started.
Result<Child> Start(const Command& cmd);

// The exit status that a Run or Wait result reports: 0 for success, N for
// "exit status N", nullopt for a child that died by a signal or could not
// be started.
std::optional<int> ExitStatus(const Status& result);

// Resolves `program` on the search path `path` (colon-separated) as Run does.
Result<std::string> LookPath(const std::string& program, const std::string& path);

// This process's environment as "KEY=VALUE" entries, in order.
std::vector<std::string> Environ();

}  // namespace base
