// Whole lines written to a descriptor without ever waiting for its reader.
//
// Write hands a line over and returns without blocking.  While the
// descriptor takes bytes at once (a file, or a pipe, socket or terminal
// whose reader keeps up), the line is written on the spot: to a file in one
// write(2), to anything else in pieces of at most PIPE_BUF bytes, each only
// after poll(2) has said that the descriptor can take it.  Otherwise the
// rest waits in a backlog that a thread of the writer's own writes out with
// blocking writes.  Lines keep their order either way.
//
// The backlog is bounded: a line that would take it past `backlog` bytes is
// dropped whole (a line is never cut), and once the thread has written the
// backlog out, `on_drop` is told how many lines were dropped since it was
// last called.  A write that fails (the reader is gone) drops what it held,
// silently, as WriteAll does.
//
// The thread starts with the first line that has to wait, and lives as long
// as the process: a writer must never be destroyed.
//
// Thread safety: every member may be called from any thread.  on_drop runs
// on the writer's thread, without the writer's lock, so it may write to
// this writer or another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

class LineWriter {
 public:
  LineWriter(int fd, size_t backlog, std::function<void(size_t dropped)> on_drop);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes from now on to `fd` (lines already waiting included).
  void SetFd(int fd);

  // Writes `line` (which should end with a line feed) or leaves it to the
  // thread; never blocks on the reader.
  void Write(std::string_view line);

 private:
  // Writes what the descriptor takes at once; leaves the rest in `*rest`.
  // True when nothing is left (written, or dropped by a failed write).
  bool WriteNow(std::string_view* rest);  // mu_ held
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_;                                  // guarded by mu_
  bool regular_ = false;                    // guarded by mu_: fd_ is a regular file
  std::string backlog_;                     // guarded by mu_
  bool writing_ = false;                    // guarded by mu_: the thread holds a batch
  bool started_ = false;                    // guarded by mu_
  size_t dropped_ = 0;                      // guarded by mu_
  const size_t bound_;
  const std::function<void(size_t)> on_drop_;
};

}  // namespace base
