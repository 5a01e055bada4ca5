// The process-wide logger: diagnostics on standard error.
//
// Each line starts with the local date and time, "YYYY/MM/DD HH:MM:SS ", and
// gets a line feed only when the message does not already end with one.  A
// message is written with one write(2) under a lock, so lines from several
// threads never interleave.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <fmt/format.h>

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

// The prefix for the given time in the local zone, e.g. "2025/05/09 09:53:28 ".
std::string LogPrefix(std::time_t t);

}  // namespace base
