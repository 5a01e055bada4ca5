// Running a sync: once (sync, pull), or kept in step with the directory
// until stopped (sync --watch).
//
// The watch:
//  1. watches DIR (watch.h), then runs a full sync; when that fails, the
//     watch ends with rsync's exit status (nothing is in step yet, and the
//     target is most likely wrong: the hint says why when it can);
//  2. prints "HH:MM:SS full sync: ..." and "watching DIR ..." on standard
//     output;
//  3. gathers changes until kQuiet passes without an event (at most
//     kMaxGather after the first change, so that a file written without
//     pause is still sent), then sends exactly those paths (a batch) and
//     prints one line: local time, files sent and removed, their size and
//     how long the batch took.  Changes made while a batch is sent belong
//     to the next batch, so a path written again during its batch is sent
//     again;
//  4. after an overflow of the kernel's event queue, or a failed batch,
//     runs a full sync; a failure is retried after a pause that doubles
//     from kFirstRetry up to kMaxRetry, with one line on standard error
//     each time, for as long as it takes (the device restarting, the relay
//     or the network gone for a while);
//  5. ends with status 0 when `stop_fd` becomes readable (the command's
//     SIGINT/SIGTERM), ending a running rsync first; fails when DIR itself
//     is removed or moved.
//
// rsync's exit status 24 (files vanished while sent) counts as success: the
// watch sees the removals and sends them next.
//
// Thread safety: each call blocks its thread and uses no shared state but
// the process's standard streams.
#pragma once

#include <chrono>

#include "base/error.h"
#include "client/sync.h"

namespace client {

inline constexpr std::chrono::milliseconds kQuiet{50};
inline constexpr std::chrono::milliseconds kMaxGather{1000};
inline constexpr std::chrono::milliseconds kFirstRetry{250};
inline constexpr std::chrono::milliseconds kMaxRetry{5000};

// One sync or pull.  Prints the summary line (or rsync's errors and a hint)
// and returns rsync's exit status: 0 on success.  Fails only when rsync
// cannot be started.
base::Result<int> SyncOnce(const SyncOptions& o, int stop_fd);

// The watch, as above.  Returns 0 when stopped, rsync's exit status when the
// first full sync fails; fails when DIR goes or cannot be watched.
base::Result<int> SyncWatch(const SyncOptions& o, int stop_fd);

}  // namespace client
