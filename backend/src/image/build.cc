// The build command: a build context on standard input becomes an image in
// the device registry.  The bridge only prepares a directory and an
// environment and runs tar and buildah, one after another, stopping at the
// first failure; their output goes straight to the caller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "image/build.h"

#include "base/process.h"
#include "tandrel/settings.h"

namespace tandrel {
namespace {

constexpr std::string_view kTempPrefix = "tandrel.build.image";
constexpr std::string_view kContextFile = "context.tar";
constexpr std::string_view kIsolation = "BUILDAH_ISOLATION=chroot";

// Creates a new directory, owner-only, named kTempPrefix plus random digits
// under $TMPDIR, or /tmp when TMPDIR is empty or unset.
base::Result<std::string> makeTempDir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = (env && *env) ? env : "/tmp";
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = fmt::format("{}/{}{}", base, kTempPrefix, static_cast<uint32_t>(gen()));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      return base::Fail(fmt::format("mkdirtemp {}/{}*: {}", base, kTempPrefix, base::ErrnoText(errno)));
    }
  }
  return base::Fail(fmt::format("mkdirtemp {}/{}*: {}", base, kTempPrefix, base::ErrnoText(EEXIST)));
}

// Removes the directory and everything below it when it goes out of scope;
// errors are ignored.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string dir) : dir_(std::move(dir)) {}
  ~TempDirGuard() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string dir_;
};

// Creates `path` (read-write, truncated, 0666 before the umask) and copies
// the process's standard input into it until the input ends.  Returns the
// first copy error (a closed standard input is one); an error from closing
// the file is ignored.
base::Status saveFileFromStdin(const std::string& path) {
  // With descriptor 0 closed, the file would be opened as descriptor 0 and
  // "copied" into itself.
  if (::fcntl(0, F_GETFD) < 0) return base::Fail(fmt::format("read /dev/stdin: {}", base::ErrnoText(errno)));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  base::Status result = base::OK();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(fmt::format("read /dev/stdin: {}", base::ErrnoText(errno)));
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = base::Fail(fmt::format("write {}: {}", path, base::ErrnoText(errno)));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!result) break;
  }
  ::close(fd);
  return result;
}

// The process environment as it is now, with the isolation entry last so that
// it overrides an inherited value.
std::vector<std::string> buildahEnv() {
  auto env = base::Environ();
  env.emplace_back(kIsolation);
  return env;
}

base::Status runBuild(const std::string& tag) {
  const std::string sources = nlohmann::json{{"insecureRegistries", {std::string(PublicRegistryHost)}}}.dump();
  ::setenv("BUILD_REGISTRY_SOURCES", sources.c_str(), 1);

  auto dir = makeTempDir();
  if (!dir) return base::Fail(dir.error());
  TempDirGuard guard(*dir);

  const std::string context = fmt::format("{}/{}", *dir, kContextFile);
  if (auto st = saveFileFromStdin(context); !st) return st;
  struct stat stored{};
  const bool have_stored = ::stat(context.c_str(), &stored) == 0;

  base::Command unpack;
  unpack.program = "tar";
  unpack.args = {"-xvf", context};
  unpack.dir = *dir;
  if (auto st = base::Run(unpack); !st) return st;

  // The stored archive sits in the build's context directory; left there, it
  // would reach the image of every "COPY ." as a file the developer never
  // sent.  It goes once unpacked, unless the context brought a file of the
  // same name: tar replaces a file by unlinking it first, so a context's own
  // "context.tar" has another inode than the stored archive and stays.
  if (struct stat now{}; have_stored && ::stat(context.c_str(), &now) == 0 && now.st_dev == stored.st_dev &&
                         now.st_ino == stored.st_ino) {
    ::unlink(context.c_str());
  }

  base::Command build;
  build.program = "buildah";
  build.args = {"build", "--layers", "-t", tag, "-f", "Dockerfile", "."};
  build.dir = *dir;
  build.env = buildahEnv();
  if (auto st = base::Run(build); !st) return st;

  base::Command push;
  push.program = "buildah";
  push.args = {"push", "--tls-verify=false", tag,
               fmt::format("docker://registry.{}.{}:5000/{}", SelfAppID, AppDomain, tag)};
  push.env = buildahEnv();
  return base::Run(push);
}

}  // namespace

std::unique_ptr<cli::Command> buildImage() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "build";
  cmd->short_text = "use buildah build image, reading context from stdin";
  cmd->long_text = "build image and upload to registry";
  cmd->args = cli::ArgsRule::Minimum(0);
  cmd->Flags().String("tag", 't', "", "image tag");
  cmd->Flags().MarkRequired("tag");
  cmd->run = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Status {
    return runBuild(cmd.Flags().GetString("tag"));
  };
  return cmd;
}

}  // namespace tandrel
