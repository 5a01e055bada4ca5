// A small, bounded pool of threads for the calls of the relay that block
// and have no non-blocking form: name lookups through the system resolver
// (which follows /etc/hosts and nsswitch.conf as every other program does)
// and the target connectors that tests pass in.  The event loops hand such a
// call here and get the outcome back through EventLoop::Post.
//
// At most kBlockingThreads threads run; they are started as work arrives and
// then stay.  Jobs beyond them wait in order.  A slow lookup therefore
// delays the lookups queued behind it, never a loop.
//
// Thread safety: RunBlocking may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tandrel {

inline constexpr size_t kBlockingThreads = 4;

// Queues `job` for a pool thread.  Fails only when no pool thread runs and
// none can be started; `job` is then dropped.
base::Status RunBlocking(std::function<void()> job);

}  // namespace tandrel
