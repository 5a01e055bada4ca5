#include "relay/event_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/strings.h"

namespace tandrel {
namespace {

// The eventfd's key in the epoll set; watchers are pointers, never 0.
constexpr uint64_t kWakeKey = 0;

// Bytes of log lines that may wait for a reader that does not keep up.
constexpr size_t kLogBacklog = 1 << 20;

}  // namespace

base::Result<std::unique_ptr<EventLoop>> EventLoop::Start() {
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->scratch_.reset(new char[kScratch]);
  loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_ < 0) return base::Fail(fmt::format("epoll: {}", base::ErrnoText(errno)));
  loop->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_ < 0) return base::Fail(fmt::format("eventfd: {}", base::ErrnoText(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_, &ev) < 0) {
    return base::Fail(fmt::format("epoll: {}", base::ErrnoText(errno)));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    loop->pipe_r_ = fds[0];
    loop->pipe_w_ = fds[1];
    ::fcntl(loop->pipe_w_, F_SETPIPE_SZ, static_cast<int>(kPipe));  // a smaller pipe only moves less per call
    int size = ::fcntl(loop->pipe_w_, F_GETPIPE_SZ);
    loop->pipe_size_ = size > 0 ? static_cast<size_t>(size) : 0;
  }
  try {
    std::thread([l = loop.get()] { l->Run(); }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("thread: {}", e.what()));
  }
  return loop;
}

EventLoop::~EventLoop() {
  if (pipe_r_ >= 0) ::close(pipe_r_);
  if (pipe_w_ >= 0) ::close(pipe_w_);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

void EventLoop::Post(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // One wake-up per batch: a loop that has not taken the batch yet will.
  if (first) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
}

bool EventLoop::Watch(int fd, Watcher* w, int side) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<uint64_t>(w) | static_cast<uint64_t>(side);
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::Again(Watcher* w, int side) {
  if (w->again_[side]) return;
  w->again_[side] = true;
  again_.push_back({w, side});
}

void EventLoop::SetDeadline(Watcher* w, std::chrono::steady_clock::time_point at) {
  ClearDeadline(w);
  w->deadline_ = at;
  deadlines_.emplace(at, w);
}

void EventLoop::ClearDeadline(Watcher* w) {
  if (!w->deadline_) return;
  deadlines_.erase({*w->deadline_, w});
  w->deadline_.reset();
}

void EventLoop::Retire(Watcher* w) {
  if (w->again_[0] || w->again_[1]) {
    std::erase_if(again_, [w](const Turn& t) { return t.w == w; });
    w->again_[0] = w->again_[1] = false;
  }
  ClearDeadline(w);
  w->retired_ = true;
  retired_.push_back(w);
}

void EventLoop::RunDeadlines() {
  auto now = std::chrono::steady_clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Watcher* w = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    w->deadline_.reset();
    w->OnDeadline();  // may set deadlines, of its own or others
  }
}

int EventLoop::WaitMs() const {
  if (!again_.empty()) return 0;
  if (deadlines_.empty()) return -1;
  auto left = deadlines_.begin()->first - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // Rounded up: waking before the deadline would only wait again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 24 * 3600 * 1000));
}

void EventLoop::TakePosted() {
  uint64_t count;
  ssize_t ignored = ::read(wake_, &count, sizeof count);
  (void)ignored;
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void EventLoop::Run() {
  // Watchers are at least 2-byte aligned, so bit 0 of a key is the side.
  static_assert(alignof(Watcher) >= 2);
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), WaitMs());
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        TakePosted();
        continue;
      }
      auto* w = reinterpret_cast<Watcher*>(key & ~uint64_t{1});
      if (w->retired_) continue;
      w->OnReady(static_cast<int>(key & 1), events[i].events);
    }
    std::vector<Turn> turns;
    turns.swap(again_);
    for (const Turn& t : turns) {
      if (!t.w->again_[t.side]) continue;  // retired meanwhile
      t.w->again_[t.side] = false;
      t.w->OnReady(t.side, 0);
    }
    RunDeadlines();
    for (Watcher* w : retired_) delete w;
    retired_.clear();
  }
}

LoopPool& LoopPool::Get() {
  static LoopPool* pool = new LoopPool();  // lives as long as the process
  return *pool;
}

base::Result<EventLoop*> LoopPool::Next() {
  std::lock_guard<std::mutex> lock(mu_);
  if (loops_.empty()) {
    // A peer that goes away must fail a write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Nor may a log that nobody reads stop the loops.
    base::LogWithoutWaiting(kLogBacklog);
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      auto started = EventLoop::Start();
      if (!started) {
        if (loops_.empty()) return base::Fail(started.error());
        break;
      }
      loops_.push_back(std::move(*started));
    }
  }
  return loops_[next_++ % loops_.size()].get();
}

}  // namespace tandrel
