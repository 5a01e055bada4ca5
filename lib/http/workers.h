// WorkerPool: runs tasks on threads of its own, so that a task that blocks
// (a synced disk write, a remote call without deadline) never keeps another
// task waiting.  A task is handed to an idle thread, or to a new thread when
// none is idle; a thread idle for a while ends.
//
// Thread safety: Submit may be called from any thread.  Shutdown waits for
// every submitted task; no Submit may follow it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkerPool();  // Shutdown()

  void Submit(std::function<void()> task);
  // Waits until every submitted task has run and every thread has ended.
  void Shutdown();

 private:
  void Work();

  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;       // threads waiting for a task
  size_t threads_ = 0;    // threads running Work
  bool stopping_ = false;
  std::condition_variable ended_;  // signalled when a thread ends
  std::vector<std::thread::id> finished_;  // ended threads not yet joined
  std::vector<std::thread> all_;
};

}  // namespace http
