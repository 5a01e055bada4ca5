// The process-wide logger: diagnostics on standard error.
//
// Each line starts with the local date and time, "YYYY/MM/DD HH:MM:SS ", and
// gets a line feed only when the message does not already end with one.  A
// message is written with one write(2) under a lock, so lines from several
// threads never interleave (see LogWithoutWaiting for the exception).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace base {

// Logs `message` as one entry.
void Log(std::string_view message);

// Logs the formatted message.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects the logger to `fd` (tests).  Default: 2.
void SetLogFd(int fd);

// From now on, for the rest of the process, Log never waits for the reader
// of the log: lines go through a LineWriter (line_writer.h) whose backlog
// holds at most `backlog` bytes.  Lines beyond it are dropped, and a line
// saying how many follows once the reader has caught up.  For services
// whose threads must not stall on a log that nobody reads; later calls
// change nothing.
void LogWithoutWaiting(size_t backlog);

// The prefix for the given time in the local zone, e.g. "2025/05/09 09:53:28 ".
std::string LogPrefix(std::time_t t);

}  // namespace base
