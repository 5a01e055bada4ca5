// Test fixtures for the container commands: a scratch directory, stand-in
// docker, docker-compose and buildah programs on a private PATH that record
// each run, and in-process capture of the standard streams and the log.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/process.h"
#include "cli/command.h"

namespace tandrel::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tandrel-test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets environment variables for the life of the object and restores their
// previous values (or their absence) afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& key, const std::string& value) {
    Save(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& key) {
    Save(key);
    ::unsetenv(key.c_str());
  }
  // Restores `key` at the end without changing it now (for variables that
  // the code under test sets).
  void Save(const std::string& key) {
    const char* v = std::getenv(key.c_str());
    saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One recorded run of a stand-in program.
struct Invocation {
  std::string prog;
  std::vector<std::string> argv;  // without the program name
  std::vector<std::string> env;
  std::string cwd, cwd_mode, files, fd0, fd1, fd2, stdin_data;
  std::optional<std::string> dockerfile;
};

// Stand-ins for docker, docker-compose and buildah in a private bin
// directory.  PATH becomes that directory followed by /usr/bin and /bin, so
// the real tar is found and the real clients are not.
class StandIns {
 public:
  explicit StandIns(const fs::path& root) : bin_(root / "bin"), record_(root / "record") {
    fs::create_directories(bin_);
    fs::create_directories(record_);
    const fs::path script = fs::path(TANDREL_TEST_FIXTURES) / "containers/standin.sh";
    for (const char* name : {"docker", "docker-compose", "buildah"}) {
      fs::create_symlink(fs::canonical(script), bin_ / name);
    }
    env_.Set("PATH", bin_.string() + ":/usr/bin:/bin");
    env_.Set("STANDIN_RECORD", record_.string());
    env_.Set("STANDIN_EXIT", "");
  }

  // Forgets the runs recorded so far.
  void Reset() {
    fs::remove_all(record_);
    fs::create_directories(record_);
  }
  // Exit statuses of the 1st, 2nd, ... run, blank-separated.
  void SetExits(const std::string& codes) { env_.Set("STANDIN_EXIT", codes); }
  // PATH with the real tar only: no docker, docker-compose or buildah.
  void Hide() {
    const fs::path dir = bin_.parent_path() / "tar-only";
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      fs::create_symlink(*base::LookPath("tar", "/usr/bin:/bin"), dir / "tar");
    }
    env_.Set("PATH", dir.string());
  }
  const fs::path& bin() const { return bin_; }
  EnvGuard& env() { return env_; }

  std::vector<Invocation> Runs() const {
    std::vector<Invocation> out;
    for (int n = 1; fs::exists(record_ / std::to_string(n)); ++n) {
      const fs::path d = record_ / std::to_string(n);
      Invocation inv;
      inv.prog = Line(d / "prog");
      inv.argv = SplitNul(ReadFile(d / "argv"));
      inv.env = SplitNul(ReadFile(d / "env"));
      inv.cwd = Line(d / "cwd");
      inv.cwd_mode = Line(d / "cwd_mode");
      inv.files = ReadFile(d / "files");
      inv.fd0 = Line(d / "fd0");
      inv.fd1 = Line(d / "fd1");
      inv.fd2 = Line(d / "fd2");
      inv.stdin_data = ReadFile(d / "stdin");
      if (fs::exists(d / "Dockerfile")) inv.dockerfile = ReadFile(d / "Dockerfile");
      out.push_back(std::move(inv));
    }
    return out;
  }

 private:
  static std::string Line(const fs::path& p) {
    std::string s = ReadFile(p);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  fs::path bin_, record_;
  EnvGuard env_;
};

// For the life of the object: standard input from a file holding `input`
// (or closed), standard output and the log into files of their own.
class Streams {
 public:
  struct Closed {};
  Streams(const fs::path& dir, const std::string& input) : dir_(dir) {
    WriteFile(dir_ / "stdin", input);
    Redirect(0, (dir_ / "stdin").string(), O_RDONLY);
    Common();
  }
  Streams(const fs::path& dir, Closed) : dir_(dir) {
    saved_[0] = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ::close(0);
    Common();
  }
  ~Streams() { Restore(); }

  // Ends the redirection (idempotent) so that test output shows again.
  void Restore() {
    base::SetLogFd(2);
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    for (auto& [fd, saved] : saved_) {
      ::dup2(saved, fd);
      ::close(saved);
    }
    saved_.clear();
  }
  std::string Out() const { return ReadFile(dir_ / "stdout"); }
  std::string Log() const { return ReadFile(dir_ / "log"); }
  fs::path InPath() const { return dir_ / "stdin"; }
  fs::path OutPath() const { return dir_ / "stdout"; }
  fs::path ErrPath() const { return dir_ / "stderr"; }

 private:
  void Common() {
    std::fflush(stdout);
    Redirect(1, (dir_ / "stdout").string(), O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(2, (dir_ / "stderr").string(), O_WRONLY | O_CREAT | O_TRUNC);
    log_fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    base::SetLogFd(log_fd_);
  }
  void Redirect(int target, const std::string& path, int flags) {
    saved_[target] = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ::dup2(fd, target);
    ::close(fd);
  }
  fs::path dir_;
  std::map<int, int> saved_;
  int log_fd_ = -1;
};

// Sets flags on `cmd` as the runner would after parsing.
inline void SetFlag(cli::Command& cmd, const std::string& name, const std::string& value) {
  cli::Flag* f = cmd.Flags().Lookup(name);
  ASSERT_NE(f, nullptr) << name;
  f->value = value;
  f->changed = true;
}

}  // namespace tandrel::testing
