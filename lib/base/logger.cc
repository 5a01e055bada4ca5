/*
 * Stamps each message with the local time and writes it as one line, either directly under log_mu
 * or, once LogWithoutWaiting has installed a LineWriter, through that writer, which has its own
 * lock.
 */
#include "base/logger.h"
#include "base/file.h"
#include "base/line_writer.h"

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
std::atomic<LineWriter*> log_writer{nullptr};  // set once, never freed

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
  if (LineWriter* w = log_writer.load()) {
    w->Write(line);
    return;
  }
  std::lock_guard<std::mutex> lock(log_mu);
  WriteAll(log_fd.load(), line);
}

void SetLogFd(int fd) {
  // Holding the lock across both steps keeps a writer being installed at the same time from
  // staying on the old descriptor.
  std::lock_guard<std::mutex> lock(log_mu);
  log_fd.store(fd);
  if (LineWriter* w = log_writer.load()) w->SetFd(fd);
}

void LogWithoutWaiting(size_t backlog) {
  std::lock_guard<std::mutex> lock(log_mu);
  if (log_writer.load() != nullptr) return;
  // The drop notice goes through Log to this same writer, which works because on_drop runs without
  // the writer's lock.
  log_writer.store(new LineWriter(log_fd.load(), backlog, [](size_t dropped) {
    Log(fmt::format("{} log lines dropped: their reader did not keep up", dropped));
  }));
}

}  // namespace base
