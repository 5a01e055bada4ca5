#include "base/line_writer.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"

namespace base {
namespace {

bool isRegularFile(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

LineWriter::LineWriter(int fd, size_t backlog, std::function<void(size_t)> on_drop)
    : fd_(fd), regular_(isRegularFile(fd)), bound_(backlog), on_drop_(std::move(on_drop)) {}

void LineWriter::SetFd(int fd) {
  bool regular = isRegularFile(fd);
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
  regular_ = regular;
}

void LineWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (backlog_.empty() && !writing_) {
    if (WriteNow(&line)) return;
    // The rest of a line that was begun goes whatever the bound, or the
    // reader would see it cut.
  } else if (backlog_.size() + line.size() > bound_) {
    ++dropped_;
    return;
  }
  backlog_.append(line);
  if (!started_) {
    try {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // No thread now: the backlog waits for the next line's attempt.
      return;
    }
  }
  cv_.notify_one();
}

bool LineWriter::WriteNow(std::string_view* rest) {
  while (!rest->empty()) {
    size_t piece = rest->size();
    if (!regular_) {
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !(p.revents & POLLOUT)) {
        // Not writable: wait for the reader, unless the descriptor is
        // broken, which a write would only confirm.
        if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) return true;
        return false;
      }
      piece = std::min<size_t>(piece, PIPE_BUF);  // a poll's promise covers this much
    }
    ssize_t n = ::write(fd_, rest->data(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN;  // a non-blocking descriptor that is full waits
    }
    rest->remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LineWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !backlog_.empty(); });
    std::string batch;
    batch.swap(backlog_);
    int fd = fd_;
    writing_ = true;
    lock.unlock();
    WriteAll(fd, batch);
    batch = std::string();
    lock.lock();
    writing_ = false;
    if (backlog_.empty() && dropped_ > 0 && on_drop_) {
      size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      on_drop_(dropped);
      lock.lock();
    }
  }
}

}  // namespace base
