/*
 * Turns polled application records into a single spinner line on a terminal. FollowStatus runs the
 * loop and passes each record to StatusLine, which takes the name from StatusName and adds the
 * counters of a running download. Output goes through the caller's writer alone, and no state
 * outlives a call.
 */
#include "packages/follower.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace tandrel {
namespace {

namespace sys = cloud::quorrel::apis::sys;

// The percentage with two decimals, as C's "%.2f" writes it.
std::string Percentage(uint64_t current, uint64_t total) {
  if (total == 0) return "--";
  const double pct = static_cast<double>(current) / static_cast<double>(total) * 100;
  char buf[64];
  // 1 of 3 gives "33.33"; nothing caps the result, so 3 of 2 gives "150.00".
  std::snprintf(buf, sizeof buf, "%.2f", pct);
  return buf;
}

// Ends the follower: the clearing sequence, exactly once.
struct ClearOnExit {
  const Writer& w;
  ~ClearOnExit() { w(kClearLine); }
};

}  // namespace

std::string_view StatusName(int status) {
  switch (status) {
    case sys::NotInstalled: return "NotInstalled";
    case sys::Downloading: return "Downloading";
    case sys::Paused: return "Paused";
    case sys::Installing: return "Installing";
    case sys::Installed: return "Installed";
    case sys::Failed: return "Failed";
    default: return "";
  }
}

std::string StatusLine(std::string_view frame, const AppInfo& info) {
  const std::string_view name = StatusName(info.status());
  if (info.status() == sys::Downloading && info.has_download_progress()) {
    const auto& p = info.download_progress();
    return fmt::format("{}{} {}: {} ({}/{})", kClearLine, frame, name, Percentage(p.current(), p.total()),
                       p.current(), p.total());
  }
  return fmt::format("{}{} {}", kClearLine, frame, name);
}

void FollowStatus(const FollowWait& wait, const FollowQuery& query, const Writer& w) {
  // Declared ahead of the loop so that its destructor covers each return below.
  ClearOnExit clear{w};
  size_t frame = 0;
  for (;;) {
    if (frame >= kSpinnerFrames.size()) frame = 0;
    // Waiting comes first, so nothing is queried or drawn during the first interval.
    if (wait()) return;
    auto info = query();
    if (!info) return;
    w(StatusLine(kSpinnerFrames[frame], *info));
    const int status = info->status();
    // Tested after drawing, so the final status is written before the line is erased. Installed
    // does not end the loop; the wait or a failed query must.
    if (status == sys::Paused || status == sys::Failed) return;
    ++frame;
  }
}

}  // namespace tandrel
