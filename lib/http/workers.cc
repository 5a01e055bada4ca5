/*
 * Queues tasks and runs them on threads started on demand. Submit either wakes a waiting thread or
 * tries to start another, and each thread loops in Work, taking tasks from the front. A thread
 * cannot join itself, so its handle stays in all_ until StartThreadLocked or Shutdown joins it.
 * mu_ guards the queue, counters and thread lists, but is released while a task runs.
 */
#include "http/workers.h"

#include <algorithm>
#include <system_error>

#include "base/logger.h"

namespace http {

WorkerPool::WorkerPool(WorkerLimits limits) : limits_(limits) {
  all_.reserve(std::max<size_t>(limits_.max_threads, 1));
}

WorkerPool::~WorkerPool() { Shutdown(); }

base::Status WorkerPool::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (threads_ > 0) return base::OK();
  try {
    all_.emplace_back([this] { Work(); });
  } catch (const std::system_error& e) {
    return base::Fail("start worker thread: " + e.code().message());
  }
  ++threads_;
  return base::OK();
}

bool WorkerPool::StartThreadLocked() {
  // Reap threads that ended on their own, so that `all_` never outgrows
  // its capacity.
  for (auto id : finished_) {
    auto it = std::find_if(all_.begin(), all_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != all_.end()) {
      // Joining with mu_ held cannot deadlock: a thread lists its id under mu_ as it leaves Work
      // and never takes the lock again.
      it->join();
      all_.erase(it);
    }
  }
  finished_.clear();
  try {
    all_.emplace_back([this] { Work(); });
  } catch (const std::system_error& e) {
    // Reported once until a thread starts again, however many tasks wait.
    if (!start_failing_) {
      base::Logf("http: cannot start a worker thread: {}; requests wait for a running one", e.code().message());
    }
    start_failing_ = true;
    return false;
  }
  start_failing_ = false;
  ++threads_;
  return true;
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (tasks_.size() >= limits_.max_queued) return false;
  tasks_.push_back(std::move(task));
  // A notified thread counts as idle until it regains mu_, so compare with the whole queue: with
  // one idle thread and two queued tasks, 1 >= 2 fails and another thread is tried.
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return true;
  }
  if (threads_ < limits_.max_threads && !StartThreadLocked() && threads_ == 0) {
    tasks_.pop_back();  // no thread would ever run it
    return false;
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      // Tested only with the queue empty, so tasks accepted before Shutdown still run.
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, limits_.idle_limit, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_ > 1) break;  // idle too long; the last thread stays
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Still unlocked here, so destructors of captured objects cannot block on mu_.
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
  --threads_;
  finished_.push_back(std::this_thread::get_id());
  ended_.notify_all();
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
    threads.swap(all_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
}

size_t WorkerPool::threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

}  // namespace http
