#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace base {
namespace {

bool IsExecutable(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

// Keeps the last entry of each key, in the order of first appearance.
std::vector<std::string> Dedup(const std::vector<std::string>& env) {
  std::map<std::string, size_t> pos;
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string key = e.substr(0, e.find('='));
    auto it = pos.find(key);
    if (it == pos.end()) {
      pos.emplace(key, out.size());
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

std::string PathOf(const std::vector<std::string>& env) {
  std::string path;
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  return path;
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LookPath(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) {
    if (IsExecutable(program)) return program;
    return Fail(fmt::format("exec: \"{}\": {}", program, ErrnoText(errno ? errno : ENOENT)));
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
    std::string cand = dir + "/" + program;
    if (IsExecutable(cand)) return cand;
    start = end + 1;
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

Result<Child> Start(const Command& cmd) {
  std::vector<std::string> env = cmd.env ? Dedup(*cmd.env) : Environ();
  const char* self_path = std::getenv("PATH");
  std::string search = cmd.env ? PathOf(env) : (self_path ? self_path : "");
  auto resolved = LookPath(cmd.program, search);
  if (!resolved) return Fail(resolved.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](const Stream& s, int target, int oflag) {
    switch (s.kind) {
      case Stream::Kind::kInherit:
        break;
      case Stream::Kind::kFd:
        // Also when s.fd == target: glibc's adddup2 then clears close-on-exec.
        posix_spawn_file_actions_adddup2(&fa, s.fd, target);
        break;
      case Stream::Kind::kNull:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", oflag, 0);
        break;
    }
  };
  wire(cmd.in, 0, O_RDONLY);
  wire(cmd.out, 1, O_WRONLY);
  wire(cmd.err, 2, O_WRONLY);
  if (cmd.dir) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int rc = posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (cmd.dir && rc == ENOENT) {
      struct stat st;
      if (::stat(cmd.dir->c_str(), &st) != 0) {
        return Fail(fmt::format("chdir {}: {}", *cmd.dir, ErrnoText(ENOENT)));
      }
    }
    return Fail(fmt::format("fork/exec {}: {}", *resolved, ErrnoText(rc)));
  }
  return Child(pid);
}

Status Run(const Command& cmd) {
  auto child = Start(cmd);
  if (!child) return Fail(child.error());
  return child->Wait();
}

Child::Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Reset();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() { Reset(); }

void Child::Reset() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

Status Child::Wait() {
  if (pid_ <= 0) return Fail("wait: no child");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", ErrnoText(errno)));
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return OK();
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail(fmt::format("signal: {}", name));
  }
  return Fail("exit status unknown");
}

std::optional<int> ExitStatus(const Status& result) {
  if (result) return 0;
  constexpr std::string_view kPrefix = "exit status ";
  const std::string& t = result.error().text();
  if (t.size() <= kPrefix.size() || t.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  int n = 0;
  for (size_t i = kPrefix.size(); i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9' || n > 1000) return std::nullopt;
    n = n * 10 + (t[i] - '0');
  }
  return n;
}

}  // namespace base
