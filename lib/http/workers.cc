#include "http/workers.h"

#include <algorithm>

namespace http {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  // Reap threads that ended on their own before starting another.
  for (auto id : finished_) {
    auto it = std::find_if(all_.begin(), all_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != all_.end()) {
      it->join();
      all_.erase(it);
    }
  }
  finished_.clear();
  ++threads_;
  all_.emplace_back([this] { Work(); });
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, idle_limit_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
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

}  // namespace http
