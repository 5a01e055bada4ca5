// LineWriter: lines reach a file at once, and a pipe that nobody reads
// never blocks the writer; what its backlog cannot hold is dropped in whole
// lines and counted.
#include "base/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::string lineNumbered(int i, size_t size) {
  std::string line = fmt::format("line {:05d} ", i);
  line.resize(size - 1, 'x');
  return line + "\n";
}

TEST(LineWriter, FileGetsEachLineBeforeWriteReturns) {
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto& w = *new LineWriter(fd, 1024, nullptr);  // a writer is never destroyed
  std::string want;
  for (int i = 0; i < 3; ++i) {
    std::string line = lineNumbered(i, i == 2 ? 10000 : 40);  // one longer than PIPE_BUF
    w.Write(line);
    want += line;
    std::string got(want.size() + 1, '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(want.size()));
    got.resize(want.size());
    EXPECT_EQ(got, want);
  }
  ::close(fd);
}

TEST(LineWriter, PipeNobodyReadsDropsWholeLinesAndCountsThem) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int kLines = 600;
  constexpr size_t kSize = 5000;  // beyond PIPE_BUF: written in pieces, never cut
  std::promise<size_t> dropped;
  auto dropped_count = dropped.get_future();
  auto& w = *new LineWriter(fds[1], 64 * 1024, [&dropped](size_t n) { dropped.set_value(n); });

  // 3 MB into a pipe of 64 KiB that nobody reads yet.
  auto writing = std::async(std::launch::async, [&w] {
    for (int i = 0; i < kLines; ++i) w.Write(lineNumbered(i, kSize));
  });
  ASSERT_EQ(writing.wait_for(kWait), std::future_status::ready) << "Write blocked on the pipe";

  // Now the reader: everything until the writer has reported its drops and
  // the pipe is empty.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  bool reported = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[65536];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (reported) break;
    reported = dropped_count.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  ASSERT_TRUE(reported) << "no count of dropped lines";
  ASSERT_EQ(got.size() % kSize, 0u) << "a line was cut";
  size_t received = got.size() / kSize;
  int last = -1;
  for (size_t i = 0; i < received; ++i) {
    std::string line = got.substr(i * kSize, kSize);
    int number = std::stoi(line.substr(5, 5));
    ASSERT_EQ(line, lineNumbered(number, kSize));
    ASSERT_GT(number, last) << "out of order";
    last = number;
  }
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, static_cast<size_t>(kLines));
  EXPECT_EQ(received + dropped_count.get(), static_cast<size_t>(kLines));

  // Caught up: the next line goes straight through again.
  w.Write(lineNumbered(kLines, 40));
  char buf[64];
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(fds[0], buf, sizeof buf))), lineNumbered(kLines, 40));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace base
