#include "base/logger.h"
#include "base/file.h"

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
  WriteAll(log_fd.load(), line);
}

void SetLogFd(int fd) { log_fd.store(fd); }

}  // namespace base
