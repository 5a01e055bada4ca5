#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace base {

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
