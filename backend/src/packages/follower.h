// The status follower's algorithm and the lines it draws, apart from App so
// that a fake query and a wait that never sleeps can drive it.
//
// The follower polls an application's record and redraws one terminal line
// per record: "\x1b[2K\r" (erase the line, back to its start), a spinner
// frame, a blank and the status name; while the status is Downloading also
// ": ", the percentage with two decimals and "(current/total)".  It leaves
// when the wait reports the end of its context, when a query fails, or after
// drawing Paused or Failed; every way out writes "\x1b[2K\r" exactly once.
//
// Two records have no percentage to show, and get these lines instead:
//  - Downloading with total 0 (size not known yet): the percentage is "--",
//    the counters are shown as reported, e.g. "| Downloading: -- (0/0)".
//  - Downloading without download_progress: the plain line, "| Downloading".
// No line ever shows "nan" or "inf".
//
// Thread safety: FollowStatus runs on the caller's thread and calls its
// arguments from there only.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "base/error.h"
#include "sys/package_manager.pb.h"

namespace tandrel {

// Spinner frames, in the order they are shown.
inline constexpr std::array<std::string_view, 4> kSpinnerFrames = {"|", "/", "-", "\\"};

// Erases the current terminal line and returns to its start.
inline constexpr std::string_view kClearLine = "\x1b[2K\r";

// The name text of an AppStatus number; empty for a number without a name.
std::string_view StatusName(int status);

// The line drawn for `info` with spinner frame `frame`.
std::string StatusLine(std::string_view frame, const AppInfo& info);

// Waits one polling interval; returns true when the follower must leave.
using FollowWait = std::function<bool()>;
// Fetches the application's record.
using FollowQuery = std::function<base::Result<AppInfo>()>;

// Runs the follower: wait, query, draw, until an end condition holds.
void FollowStatus(const FollowWait& wait, const FollowQuery& query, const Writer& w);


}  // namespace tandrel
