// The relay's event loops: a few threads (one per core, at most four), each
// waiting on one epoll set, that drive every connection of the relay from
// its greeting to its close.  A connection belongs to one loop for its whole
// life, so its state needs no lock.
//
// Sockets are watched edge-triggered: a watcher is told when a socket becomes
// ready and must then work until the call it makes would block (or ask for
// another turn with Again).  A watcher may also hold one deadline, at which
// the loop calls it back.
//
// Thread safety: Post may be called from any thread; every other member only
// on the loop's own thread (from a watcher's OnReady or a posted function).
// LoopPool::Next may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tandrel {

// What a loop calls back.  A watcher watches at most two sockets, told apart
// by the `side` (0 or 1) given to Watch.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // `events` are epoll's bits for the socket of `side`; 0 for a turn asked
  // for with Again.
  virtual void OnReady(int side, uint32_t events) = 0;
  // The deadline set with EventLoop::SetDeadline has come (it is cleared).
  virtual void OnDeadline() = 0;

 private:
  friend class EventLoop;
  bool again_[2] = {false, false};  // queued for a turn (loop thread only)
  bool retired_ = false;             // loop thread only
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // loop thread only
};

class EventLoop {
 public:
  // Bytes of the loop's scratch buffer.
  static constexpr size_t kScratch = 256 * 1024;
  // Bytes asked for the loop's pipe (the system's pipe-max-size by default).
  static constexpr size_t kPipe = 1024 * 1024;

  // A loop with its thread running, or the reason it cannot run.
  static base::Result<std::unique_ptr<EventLoop>> Start();

  // A loop that failed to start is dropped; a running one lives as long as
  // the process, since its thread never ends.
  ~EventLoop();

  // Runs `fn` on the loop's thread, soon.
  void Post(std::function<void()> fn);

  // Watches `fd` for input, output and the peer's end, edge-triggered; a
  // socket that is already ready is reported at once.  False when epoll
  // refuses (errno set).
  bool Watch(int fd, Watcher* w, int side);

  // Calls w->OnReady(side, 0) after the events of this round, so that one
  // busy connection does not starve the others.
  void Again(Watcher* w, int side);

  // Calls w->OnDeadline() once `at` has passed, after the events of that
  // round; replaces any deadline that `w` held.
  void SetDeadline(Watcher* w, std::chrono::steady_clock::time_point at);
  void ClearDeadline(Watcher* w);

  // Deletes `w` once this round is over: events already fetched may still
  // name it.  Its sockets must be closed already; no turn or deadline of it
  // runs any more.
  void Retire(Watcher* w);

  // kScratch bytes that a watcher may use during one call.
  char* scratch() { return scratch_.get(); }

  // A pipe of pipe_size() bytes that a watcher may splice through during one
  // call; it must leave it empty.  -1 when the system gave the loop none.
  int pipe_r() const { return pipe_r_; }
  int pipe_w() const { return pipe_w_; }
  size_t pipe_size() const { return pipe_size_; }

 private:
  EventLoop() = default;
  void Run();
  void TakePosted();
  void RunDeadlines();
  // epoll_wait's time-out: 0 when turns wait, else until the next deadline.
  int WaitMs() const;

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // guarded by mu_
  struct Turn {
    Watcher* w;
    int side;
  };
  std::vector<Turn> again_;           // loop thread only
  std::set<std::pair<std::chrono::steady_clock::time_point, Watcher*>> deadlines_;  // loop thread only
  std::vector<Watcher*> retired_;     // loop thread only
  std::unique_ptr<char[]> scratch_;  // loop thread only
  int pipe_r_ = -1;                  // loop thread only
  int pipe_w_ = -1;
  size_t pipe_size_ = 0;
};

// The process's loops, started on first use; starting them also makes the
// process ignore SIGPIPE and log without waiting for the log's reader
// (base::LogWithoutWaiting).  When none can be started, Next fails and the
// next call tries again.
class LoopPool {
 public:
  static LoopPool& Get();
  // A loop for a new connection, in turn.
  base::Result<EventLoop*> Next();

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<EventLoop>> loops_;  // guarded by mu_
  size_t next_ = 0;                                // guarded by mu_
};

}  // namespace tandrel
