/*
 * Feeds a command's standard input while a progress line tracks how much has gone out. A source
 * with a file offset is given to the command directly, and a second thread polls that offset to
 * move the bar. Other sources are pumped through a pipe, with the command running on a thread of
 * its own. On that route the write end is closed before the thread is joined, because the command
 * sees the end of its input only then.
 */
#include "client/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"

namespace client {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr size_t kPipeSize = 1 << 20;
constexpr size_t kChunk = 1 << 20;

std::string Bytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} B", n) : fmt::format("{:.1f} {}", n, kUnits[u]);
}

// Rounds to whole seconds first, so 59.6 shows as 1:00; hours appear from 3600 on, and 3725 gives
// 1:02:05.
std::string Clock(double seconds) {
  const long s = std::lround(seconds);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

UploadBar::UploadBar(std::string label, std::optional<uint64_t> total, int fd)
    : label_(std::move(label)),
      total_(total),
      fd_(fd),
      drawn_(::isatty(fd) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
  if (drawn_) Draw(false);
}

std::string UploadBar::Line(std::string_view label, uint64_t sent, std::optional<uint64_t> total,
                            std::chrono::duration<double> elapsed) {
  std::string line = fmt::format("Uploading {}  {}", label, Bytes(static_cast<double>(sent)));
  const double secs = elapsed.count();
  const double rate = secs > 0 ? static_cast<double>(sent) / secs : 0;
  if (total) {
    // An empty upload counts as complete, which avoids dividing by zero.
    const double part = *total > 0 ? static_cast<double>(sent) / static_cast<double>(*total) : 1.0;
    // Rounded down, so 999 of 1000 bytes shows 99%, not 100%.
    line += fmt::format(" / {}  {:.0f}%", Bytes(static_cast<double>(*total)), std::floor(part * 100));
  }
  line += fmt::format("  {}/s", Bytes(rate));
  // Time left uses the average rate since the start: 300 bytes to go at 100 B/s gives 0:03. Once
  // the total is reached, the time taken stands there instead.
  if (total && sent < *total && rate > 0) {
    line += "  " + Clock(static_cast<double>(*total - sent) / rate) + " left";
  } else if (total && sent >= *total) {
    line += "  " + Clock(secs);
  }
  return line;
}

void UploadBar::Draw(bool final) {
  const auto now = std::chrono::steady_clock::now();
  last_draw_ = now;
  // Carriage return and erase-line wipe the old text first, so a shorter line leaves no remains.
  base::WriteAll(fd_, "\r\x1b[2K" + Line(label_, sent_, total_, now - start_) + (final ? "\n" : ""));
}

void UploadBar::Add(uint64_t n) { Update(sent_ + n); }

void UploadBar::Update(uint64_t sent) {
  sent_ = sent;
  if (drawn_ && !finished_ && std::chrono::steady_clock::now() - last_draw_ >= kRedraw) Draw(false);
}

void UploadBar::Finish() {
  if (finished_) return;
  finished_ = true;
  if (drawn_) Draw(true);
}

// Lives on the heap because the runner thread keeps a pointer to it; moving an Upload hands over
// that pointer and leaves the thread's view intact.
struct Upload::State {
  UploadBar* bar = nullptr;
  int write_fd = -1;
  std::thread runner;
  base::Result<int> result = 0;
  bool finished = false;

  void CloseInput() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
};

base::Result<Upload> Upload::Start(const Channel& channel, std::vector<std::string> words, UploadBar& bar,
                                   const ChannelIo& io) {
  // Close-on-exec keeps the write end out of started programs; a copy held there would keep the
  // command from seeing the end of its input.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // a smaller pipe only costs speed
  auto* s = new State;
  s->bar = &bar;
  s->write_fd = fds[1];
  ChannelIo run_io = io;
  run_io.in = base::Stream::Fd(fds[0]);
  run_io.tty = false;
  const int read_fd = fds[0];
  // Closing the read end after Run is what makes a blocked or later write fail with EPIPE once the
  // command is gone.
  s->runner = std::thread([s, &channel, words = std::move(words), run_io, read_fd] {
    s->result = channel.Run(words, run_io);
    ::close(read_fd);
  });
  return Upload(s);
}

Upload::Upload(Upload&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }

Upload::~Upload() {
  if (s_ == nullptr) return;
  if (!s_->finished) (void)Finish();
  delete s_;
}

base::Status Upload::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(s_->write_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("the device stopped reading the upload");
    }
    data.remove_prefix(static_cast<size_t>(n));
    s_->bar->Add(static_cast<uint64_t>(n));
  }
  return base::OK();
}

base::Status Upload::CopyFrom(int fd) {
  bool can_splice = true;
  std::string buf;
  for (;;) {
    ssize_t n;
    if (can_splice) {
      n = ::splice(fd, nullptr, s_->write_fd, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && errno == EINVAL) {  // a source that splice cannot read
        can_splice = false;
        continue;
      }
      if (n < 0 && errno == EPIPE) return base::Fail("the device stopped reading the upload");
    } else {
      buf.resize(kChunk);
      n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        // Write does its own counting, so the loop continues past the Add below.
        if (auto st = Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
        continue;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read the upload's source: " + base::ErrnoText(errno));
    }
    if (n == 0) return base::OK();
    s_->bar->Add(static_cast<uint64_t>(n));
  }
}

base::Result<int> Upload::Finish() {
  s_->CloseInput();
  s_->bar->Finish();  // before the command's own output that follows the upload
  if (s_->runner.joinable()) s_->runner.join();
  s_->finished = true;
  return s_->result;
}

base::Result<int> UploadFile(const Channel& channel, const std::vector<std::string>& words, int source,
                             UploadBar& bar, const ChannelIo& io) {
  const off_t start = ::lseek(source, 0, SEEK_CUR);
  if (start < 0) {  // no offset to follow: through a pipe
    auto up = Upload::Start(channel, words, bar, io);
    if (!up) return base::Fail(up.error());
    auto copied = up->CopyFrom(source);
    auto result = up->Finish();
    // A command that stopped reading has its own say in how it ended.
    if (!copied && result) return result;
    if (!copied) return base::Fail(copied.error());
    return result;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Until it is joined below, the follower alone touches the bar; the mutex guards only `done`.
  std::thread follower([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (!cv.wait_for(lock, kRedraw, [&] { return done; })) {
      const off_t at = ::lseek(source, 0, SEEK_CUR);
      // A failed lseek returns -1 and a rewound file lies before the start; both are skipped, as
      // the unsigned difference would wrap.
      if (at >= start) bar.Update(static_cast<uint64_t>(at - start));
      if (bar.complete()) bar.Finish();  // the command's own output follows
    }
  });
  ChannelIo run_io = io;
  run_io.in = base::Stream::Fd(source);
  run_io.tty = false;
  auto result = channel.Run(words, run_io);
  {
    // Set under the lock, or the follower could test `done`, miss the notification and sleep out
    // its interval.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  follower.join();
  // Picks up what was read since the last poll; a bar already finished is not drawn again.
  const off_t at = ::lseek(source, 0, SEEK_CUR);
  if (at >= start) bar.Update(static_cast<uint64_t>(at - start));
  bar.Finish();
  return result;
}

}  // namespace client
