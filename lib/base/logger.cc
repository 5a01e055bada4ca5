#include "base/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace base {
namespace {

std::mutex log_mu;
std::atomic<int> log_fd{2};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(log_mu);
  WriteAll(log_fd.load(), line.data(), line.size());
}

void SetLogFd(int fd) { log_fd.store(fd); }

}  // namespace base
