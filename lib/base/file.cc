/*
 * Reads descriptors to their end and writes whole contents, looping over short transfers and
 * retrying reads and writes that a signal interrupted. WriteFileAtomically completes a temporary
 * file before the rename makes it visible under the final name, while WriteStdout puts a lock
 * around WriteAll to keep concurrent texts apart.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace base {

// Reading starts at the descriptor's current offset, and fd stays open for the caller to close.
Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("read {}: {}", name, ErrnoText(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  auto content = ReadAll(fd, path);
  ::close(fd);
  return content;
}

Status WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("create {}: {}", tmp, ErrnoText(errno)));
  // Takes errno by value, so the close and unlink here cannot change the reason that is reported.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fmt::format("{} {}: {}", op, tmp, ErrnoText(err)));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted bits without the umask being
  // applied.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Syncing before the rename keeps a crash from leaving the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("close {}: {}", tmp, ErrnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {}: {}", path, ErrnoText(err)));
  }
  const size_t slash = path.rfind('/');
  // Gives "." for "a", "/" for "/a" and "/x" for "/x/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on a failure is reported although the new content is already in place under path.
  if (dfd < 0) return Fail(fmt::format("open {}: {}", dir, ErrnoText(errno)));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(fmt::format("sync {}: {}", dir, ErrnoText(err)));
  return OK();
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStdout(std::string_view s) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  WriteAll(STDOUT_FILENO, s);
}

}  // namespace base
