// Running a piece of a test where the system refuses new threads.
//
// RunWithThreadLimit forks a child, moves it into a pids cgroup of its own
// whose limit is `max_tasks` (threads of the child, its first one
// included), runs `fn` there and ends the child with fn's result as its
// exit status.  A thread the child starts beyond the limit fails as it
// would on a device at its limit: std::thread throws std::system_error
// ("Resource temporarily unavailable").
//
// It needs root and a pids controller (cgroup v2 with "pids" enabled at
// /sys/fs/cgroup, or a cgroup v1 "pids" hierarchy); where there is none it
// returns nullopt without running `fn`, and the caller skips.  The cgroup is
// removed again before it returns.  The child's exit status is returned; a
// child killed by a signal (an abort, say) gives 128 + the signal.  `fn`
// reports through its result (not through test assertions, which the child
// would keep to itself) and does not return 125, which means the child
// could not join the group.
#pragma once

#include <functional>
#include <optional>

namespace sdk_test {

std::optional<int> RunWithThreadLimit(int max_tasks, const std::function<int()>& fn);

}  // namespace sdk_test
