#include "support/thread_limit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

namespace sdk_test {
namespace {

constexpr int kCannotEnter = 125;  // the child could not join the group

bool Write(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The directory under which a pids cgroup can be made, or empty.
std::string PidsRoot() {
  if (::geteuid() != 0) return "";
  // cgroup v2: the controller must be available and enabled for children.
  if (Read("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos &&
      (Read("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos ||
       Write("/sys/fs/cgroup/cgroup.subtree_control", "+pids"))) {
    return "/sys/fs/cgroup";
  }
  // cgroup v1: a hierarchy mounted with the pids controller.
  std::ifstream mounts("/proc/self/mounts");
  std::string device, dir, type, options, rest;
  while (mounts >> device >> dir >> type >> options && std::getline(mounts, rest)) {
    if (type != "cgroup") continue;
    std::stringstream opts(options);
    for (std::string o; std::getline(opts, o, ',');) {
      if (o == "pids") return dir;
    }
  }
  return "";
}

}  // namespace

std::optional<int> RunWithThreadLimit(int max_tasks, const std::function<int()>& fn) {
  const std::string root = PidsRoot();
  if (root.empty()) return std::nullopt;
  static std::atomic<int> serial{0};
  const std::string group = root + "/tandrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  if (::mkdir(group.c_str(), 0755) != 0) return std::nullopt;
  if (!Write(group + "/pids.max", std::to_string(max_tasks))) {
    ::rmdir(group.c_str());
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only this thread exists in the child; it enters the group before it
    // does anything else.
    if (!Write(group + "/cgroup.procs", std::to_string(::getpid()))) ::_exit(kCannotEnter);
    ::_exit(fn());
  }
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  ::rmdir(group.c_str());
  if (!waited || (WIFEXITED(status) && WEXITSTATUS(status) == kCannotEnter)) return std::nullopt;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace sdk_test
