// WorkerPool: runs tasks on a bounded set of threads of its own, so that a
// task that blocks (a synced disk write, a remote call without deadline)
// keeps no other task waiting while a thread is free, and a burst of tasks
// never costs more than a fixed number of threads.
//
// A task goes to an idle thread; when none is idle, a new thread is started
// for it, up to WorkerLimits::max_threads.  Beyond that, tasks wait in a
// queue of at most WorkerLimits::max_queued tasks and run in the order they
// were submitted; Submit refuses a task only when that queue is full.
//
// A thread that cannot be started (the system's limit on threads or memory)
// is not an error: the task waits in the queue for a thread that runs.  One
// thread, started by Start, stays for the pool's whole life, so a queued
// task always has a thread that will run it; the others end after being
// idle for WorkerLimits::idle_limit.
//
// Thread safety: Submit may be called from any thread, after Start.
// Shutdown waits for every accepted task; no Submit may follow it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace http {

struct WorkerLimits {
  size_t max_threads = 64;   // threads running tasks at once (at least 1)
  size_t max_queued = 1024;  // tasks waiting for a thread
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerLimits limits = {});
  ~WorkerPool();  // Shutdown()

  // Starts the thread that stays.  Fails with the system's reason when it
  // cannot be started, e.g. "start worker thread: Resource temporarily
  // unavailable".
  base::Status Start();

  // Accepts `task` to run on a thread of the pool, or refuses it (false)
  // when max_queued tasks already wait; a refused task is destroyed
  // without running.
  bool Submit(std::function<void()> task);

  // Waits until every accepted task has run and every thread has ended.
  void Shutdown();

  // Threads now running (busy or idle).
  size_t threads();

 private:
  void Work();
  // Starts one more thread; false when the system refuses.  mu_ held.
  bool StartThreadLocked();

  const WorkerLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;       // threads waiting for a task
  size_t threads_ = 0;    // threads running Work
  bool stopping_ = false;
  bool start_failing_ = false;  // the last attempt to start a thread failed
  std::condition_variable ended_;  // signalled when a thread ends
  std::vector<std::thread::id> finished_;  // ended threads not yet joined
  std::vector<std::thread> all_;  // capacity max_threads: growing never throws
};

}  // namespace http
