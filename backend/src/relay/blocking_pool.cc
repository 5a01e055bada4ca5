#include "relay/blocking_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace tandrel {
namespace {

// Stack of a pool thread.  The deepest user is the system resolver, whose
// scratch space on a thread stays under a quarter of it.
constexpr size_t kStack = 256 * 1024;

class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();  // lives as long as the process
    return *pool;
  }

  base::Status Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    // Idle threads that have not woken yet still count as idle, so the
    // queue, not the count of wake-ups, says whether one more is needed.
    if (jobs_.size() <= idle_ || threads_ == kBlockingThreads) return base::OK();
    int rc = Spawn();
    if (rc != 0 && threads_ == 0) {
      jobs_.pop_back();
      return base::Fail(base::ErrnoText(rc));
    }
    // Either the new thread takes the job, or one that runs already will.
    return base::OK();
  }

 private:
  // mu_ held.
  int Spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &Pool::Main, this);
    pthread_attr_destroy(&attr);
    if (rc == 0) ++threads_;
    return rc;
  }

  static void* Main(void* arg) {
    auto* self = static_cast<Pool*>(arg);
    std::unique_lock<std::mutex> lock(self->mu_);
    for (;;) {
      ++self->idle_;
      self->cv_.wait(lock, [self] { return !self->jobs_.empty(); });
      --self->idle_;
      std::function<void()> job = std::move(self->jobs_.front());
      self->jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t threads_ = 0;                      // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_: threads waiting for a job
};

}  // namespace

base::Status RunBlocking(std::function<void()> job) { return Pool::Get().Run(std::move(job)); }

}  // namespace tandrel
