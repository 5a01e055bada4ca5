#include "relay/relay_loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/logger.h"
#include "base/strings.h"

namespace tandrel {
namespace {

// Most bytes one direction moves before the loop turns to other connections.
constexpr size_t kTurnBytes = 1 << 20;
// Bytes one relay step copies at most: the size of each loop's scratch buffer.
constexpr size_t kChunk = 256 * 1024;

class RelayLoop;
struct Relay;

// One direction of a relayed connection: first `pending` (bytes read during
// the handshake), then everything that arrives on `src`.
struct Pump {
  Relay* relay = nullptr;
  int src = -1;
  int dst = -1;
  std::string pending;
  size_t pending_sent = 0;
  bool ended = false;
  bool queued = false;  // on the loop's run queue
};

// A relayed connection, owned by one loop.
struct Relay {
  int client = -1;
  int target = -1;
  Pump to_target;
  Pump to_client;
  bool closed = false;
};

enum class Progress {
  kBlocked,  // waits for its socket to become ready
  kYield,    // moved its share; more may be ready
  kEnded,    // end of stream passed on, or an error
};

// Moves what the sockets allow without blocking, through `scratch`
// (kChunk bytes, owned by the loop).
//
// Bytes are peeked from `src`, sent to `dst`, and only the part that `dst`
// took is then removed from `src` (MSG_TRUNC discards without copying).  What
// `dst` cannot take yet stays in the kernel's receive queue of `src`, so a
// connection holds no data buffer of its own and a slow receiver slows the
// sender through TCP's own window.  Plain copies through a large buffer keep
// the segments large for the endpoints; splicing through a pipe moved fewer
// bytes per segment and left the rsync processes at both ends more to do.
Progress pump(Pump& p, char* scratch) {
  while (p.pending_sent < p.pending.size()) {
    ssize_t n = ::send(p.dst, p.pending.data() + p.pending_sent, p.pending.size() - p.pending_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kEnded;
    }
    p.pending_sent += static_cast<size_t>(n);
  }
  if (!p.pending.empty()) {
    std::string().swap(p.pending);
    p.pending_sent = 0;
  }
  size_t moved = 0;
  for (;;) {
    if (moved >= kTurnBytes) return Progress::kYield;
    ssize_t n = ::recv(p.src, scratch, kChunk, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Progress::kEnded;  // end of stream, everything passed on
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kEnded;
    }
    ssize_t sent = ::send(p.dst, scratch, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kEnded;
    }
    // Drops exactly the bytes sent; they are queued, so this cannot block.
    while (::recv(p.src, nullptr, static_cast<size_t>(sent), MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    moved += static_cast<size_t>(sent);
    if (sent < n) return Progress::kBlocked;  // dst is full; its writability resumes us
  }
}

// An event loop that owns relayed connections.  Connections come in through
// Add from any thread; everything else runs on the loop's own thread.
class RelayLoop {
 public:
  // A loop with its thread running, or the reason it cannot run.
  static base::Result<std::unique_ptr<RelayLoop>> Start() {
    std::unique_ptr<RelayLoop> loop(new RelayLoop());
    loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_ < 0) return base::Fail(fmt::format("epoll: {}", base::ErrnoText(errno)));
    loop->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->wake_ < 0) return base::Fail(fmt::format("eventfd: {}", base::ErrnoText(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_, &ev) < 0) {
      return base::Fail(fmt::format("epoll: {}", base::ErrnoText(errno)));
    }
    try {
      std::thread([l = loop.get()] { l->Run(); }).detach();
    } catch (const std::system_error& e) {
      return base::Fail(fmt::format("thread: {}", e.what()));
    }
    return loop;
  }

  // A loop that failed to start is dropped; a running one lives as long as
  // the process, since its thread never ends.
  ~RelayLoop() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }

  void Add(Relay* r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming_.push_back(r);
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }

 private:
  static constexpr uint64_t kTargetTag = 1;

  void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), ready_.empty() ? -1 : 0);
      for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == 0) {
          TakeIncoming();
          continue;
        }
        auto* r = reinterpret_cast<Relay*>(key & ~kTargetTag);
        bool is_target = (key & kTargetTag) != 0;
        uint32_t ev = events[i].events;
        bool readable = ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP);
        bool writable = ev & (EPOLLOUT | EPOLLERR | EPOLLHUP);
        Pump& in = is_target ? r->to_client : r->to_target;  // reads this socket
        Pump& out = is_target ? r->to_target : r->to_client;  // writes this socket
        if (readable) Step(in);
        if (writable) Step(out);
      }
      std::vector<Pump*> batch;
      batch.swap(ready_);
      for (Pump* p : batch) {
        p->queued = false;
        Step(*p);
      }
      for (Relay* r : graveyard_) delete r;
      graveyard_.clear();
    }
  }

  void TakeIncoming() {
    uint64_t count;
    ssize_t ignored = ::read(wake_, &count, sizeof count);
    (void)ignored;
    std::vector<Relay*> fresh;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fresh.swap(incoming_);
    }
    for (Relay* r : fresh) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = reinterpret_cast<uint64_t>(r);
      bool ok = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->client, &ev) == 0;
      ev.data.u64 = reinterpret_cast<uint64_t>(r) | kTargetTag;
      ok = ok && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, r->target, &ev) == 0;
      if (!ok) {
        Close(*r);
        continue;
      }
      Step(r->to_target);
      Step(r->to_client);
    }
  }

  void Step(Pump& p) {
    Relay& r = *p.relay;
    if (r.closed || p.ended) return;
    switch (pump(p, scratch_.get())) {
      case Progress::kBlocked:
        return;
      case Progress::kYield:
        if (!p.queued) {
          p.queued = true;
          ready_.push_back(&p);
        }
        return;
      case Progress::kEnded:
        p.ended = true;
        if (&p == &r.to_client) {
          Close(r);
        } else {
          // The client's stream has ended: pass the end on so that the
          // target can finish and close, which ends the relay.
          ::shutdown(r.target, SHUT_WR);
        }
        return;
    }
  }

  // Closes the target connection, then the client connection; the record is
  // freed once no event of this round can refer to it.
  void Close(Relay& r) {
    r.closed = true;
    ::close(r.target);
    ::close(r.client);
    if (r.to_target.queued || r.to_client.queued) {
      std::erase_if(ready_, [&r](Pump* p) { return p->relay == &r; });
    }
    graveyard_.push_back(&r);
  }

  RelayLoop() = default;

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::vector<Relay*> incoming_;  // guarded by mu_
  std::vector<Pump*> ready_;      // loop thread only
  std::vector<Relay*> graveyard_;  // loop thread only
  std::unique_ptr<char[]> scratch_{new char[kChunk]};  // loop thread only
};

// The process's relay loops, started on first use: one per core, at most
// four.  When none can be started the relay fails, and the next connection
// tries again.
class RelayPool {
 public:
  static RelayPool& Get() {
    static RelayPool* pool = new RelayPool();  // lives as long as the process
    return *pool;
  }

  // Hands `r` to a loop, which then owns it.
  base::Status Add(Relay* r) {
    RelayLoop* loop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (loops_.empty()) {
        // A peer that goes away must fail a write, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 0; i < n; ++i) {
          auto started = RelayLoop::Start();
          if (!started) {
            if (loops_.empty()) return base::Fail(started.error());
            break;
          }
          loops_.push_back(std::move(*started));
        }
      }
      loop = loops_[next_++ % loops_.size()].get();
    }
    loop->Add(r);
    return base::OK();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<RelayLoop>> loops_;  // guarded by mu_
  size_t next_ = 0;                                 // guarded by mu_
};

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Hands both connections to a relay loop, with the bytes each reader holds.
void startRelay(int client, int target, std::string to_target, std::string to_client) {
  auto r = std::make_unique<Relay>();
  r->client = client;
  r->target = target;
  r->to_target.relay = r->to_client.relay = r.get();
  r->to_target.src = client;
  r->to_target.dst = target;
  r->to_target.pending = std::move(to_target);
  r->to_client.src = target;
  r->to_client.dst = client;
  r->to_client.pending = std::move(to_client);
  setNonBlocking(client);
  setNonBlocking(target);
  if (auto st = RelayPool::Get().Add(r.get()); !st) {
    base::Logf("Error starting relay: {}", st.error().text());
    ::close(target);
    ::close(client);
    return;
  }
  r.release();  // the loop owns it now
}

}  // namespace tandrel
