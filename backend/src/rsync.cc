#include "rsync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/strings.h"
#include "commands.h"
#include "tandrel/settings.h"

namespace tandrel {
namespace {

constexpr std::string_view kGreeting = "@RSYNCD: 31.0\n";
constexpr std::string_view kChallengePrefix = "@RSYNCD: AUTHREQD ";
constexpr std::string_view kInternalError = "@ERROR: Internal error\n";

// Stack of a handshake thread.  The deepest user is the system resolver,
// whose scratch space on a thread stays under a quarter of the stack.
constexpr size_t kHandshakeStack = 256 * 1024;

// Most bytes one direction moves before the loop turns to other connections.
constexpr size_t kTurnBytes = 1 << 20;
// Bytes one relay step copies at most: the size of each loop's scratch buffer.
constexpr size_t kChunk = 256 * 1024;

// ---------------------------------------------------------------------------
// Standard output: whole lines, one write each, under a lock.

std::mutex out_mu;
std::atomic<int> out_fd{1};

void writeOut(std::string_view line) {
  std::lock_guard<std::mutex> lock(out_mu);
  int fd = out_fd.load();
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes all of `data` to a blocking socket.  The outcome is ignored: a
// broken connection shows at the next read.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

uint64_t drawChallenge() {
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    return std::mt19937_64((static_cast<uint64_t>(rd()) << 32) | rd());
  }();
  std::lock_guard<std::mutex> lock(mu);
  return gen();
}

bool hasAppSuffix(std::string_view name) {
  std::string suffix = fmt::format(".{}", AppDomain);
  return name.ends_with(suffix);
}

// ---------------------------------------------------------------------------
// Handshake line reading.

// A buffered reader of lines over a blocking socket.  It may read beyond the
// line it returns; TakeBuffered hands those bytes over.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(new char[kMaxHandshakeLine]) {}

  // The next line, line feed included.  Fails with "EOF" when the stream ends
  // before a line feed, with the read error, or when no line feed arrives
  // within kMaxHandshakeLine bytes.  Bytes of a failed line are dropped.
  base::Result<std::string> ReadLine() {
    for (;;) {
      std::string_view held(buf_.get() + start_, end_ - start_);
      size_t nl = held.find('\n');
      if (nl != std::string_view::npos) {
        std::string line(held.substr(0, nl + 1));
        start_ += nl + 1;
        return line;
      }
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == kMaxHandshakeLine) {
        return base::Fail(fmt::format("line longer than {} bytes", kMaxHandshakeLine));
      }
      ssize_t n = ::read(fd_, buf_.get() + end_, kMaxHandshakeLine - end_);
      if (n == 0) return base::Fail("EOF");
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoText(errno));
      }
      end_ += static_cast<size_t>(n);
    }
  }

  // The bytes read beyond the last line returned.
  std::string TakeBuffered() {
    std::string rest(buf_.get() + start_, end_ - start_);
    start_ = end_ = 0;
    return rest;
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// connect(2) that finishes the attempt when a signal interrupts it.
int connectFully(int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The relay.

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

// ---------------------------------------------------------------------------
// Listening.

// Lets the process hold as many connections as its hard limit allows: each
// relayed connection takes two descriptors.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

base::Result<int> listenAll(uint16_t port) {
  auto fail = [port](std::string_view op, int err) {
    return base::Fail(fmt::format("listen tcp :{}: {}: {}", port, op, base::ErrnoText(err)));
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return fd;
}

void* handshakeThread(void* arg) {
  int client = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  handleConnection(client);
  return nullptr;
}

// Runs handleConnection on a detached thread with a small stack.
base::Status spawnHandshake(int client) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHandshakeStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, handshakeThread, reinterpret_cast<void*>(static_cast<intptr_t>(client)));
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoText(rc));
  return base::OK();
}

}  // namespace

void setRsyncOutputFd(int fd) { out_fd.store(fd); }

std::string extractUsernameFromAuth(std::string_view line) {
  writeOut(fmt::format("Rsync Auth Line:  {}\n", line));
  std::string_view user = line.substr(0, line.find(' '));
  return std::string(user.substr(0, user.find('@')));
}

base::Result<int> connectTarget(const std::string& name, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc);
    return base::Fail(fmt::format("lookup {}: {}", name, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::string first_error;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0 && connectFully(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      setNoDelay(fd);
      return fd;
    }
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (first_error.empty()) {
      first_error = fmt::format("connect {}: {}", addressText(ai->ai_addr), base::ErrnoText(err));
    }
  }
  if (first_error.empty()) first_error = fmt::format("lookup {}: no address", name);
  return base::Fail(first_error);
}

void handleConnection(int client) {
  handleConnection(client, [](const std::string& name) { return connectTarget(name, kRsyncPort); });
}

void handleConnection(int client, const TargetConnector& connect) {
  setNoDelay(client);
  LineReader from_client(client);
  sendAll(client, kGreeting);

  auto version = from_client.ReadLine();
  if (!version) {
    base::Logf("Error reading client version: {}", version.error().text());
    ::close(client);
    return;
  }
  base::Logf("Received client version: {}", *version);

  auto module_line = from_client.ReadLine();
  if (!module_line) {
    base::Logf("Error reading module name: {}", module_line.error().text());
    ::close(client);
    return;
  }
  std::string module(base::Trim(*module_line));
  base::Logf("Received module name: {}", module);

  sendAll(client, fmt::format("{}{}\n", kChallengePrefix, drawChallenge()));

  auto auth = from_client.ReadLine();
  if (!auth) {
    base::Logf("Error reading auth line: {}", auth.error().text());
    ::close(client);
    return;
  }
  std::string name = extractUsernameFromAuth(base::Trim(*auth));
  base::Logf("Extracted username: {}", name);
  if (!hasAppSuffix(name)) {
    base::Logf("invalid username {}\n", name);
    ::close(client);
    return;
  }

  auto target = connect(name);
  if (!target) {
    base::Logf("Error connecting to container {}: {}", name, target.error().text());
    sendAll(client, kInternalError);
    ::close(client);
    return;
  }
  LineReader from_target(*target);
  sendAll(*target, *version);
  auto target_version = from_target.ReadLine();
  if (!target_version) {
    base::Logf("Error reading target version: {}", target_version.error().text());
    ::close(*target);
    ::close(client);
    return;
  }
  writeOut(fmt::format("{} rsync version: {}\n", name, *target_version));
  sendAll(*target, module + "\n");

  startRelay(client, *target, from_client.TakeBuffered(), from_target.TakeBuffered());
}

base::Status serveRsync(uint16_t port) {
  // A peer, or the reader of standard output, that goes away must fail a
  // write, not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  auto listener = listenAll(port);
  if (!listener) {
    base::Logf("无法启动监听: {}", listener.error().text());
    return base::Fail(listener.error());
  }
  base::Logf("开始监听 {} 端口", port);
  for (;;) {
    int client = ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An interrupted call, or a connection that went away while queued,
      // is no failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      base::Logf("接受连接错误: accept tcp :{}: {}", port, base::ErrnoText(errno));
      continue;
    }
    if (auto st = spawnHandshake(client); !st) {
      base::Logf("Error starting connection handler: {}", st.error().text());
      ::close(client);
    }
  }
}

std::unique_ptr<cli::Command> forwardRsync() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "forward-rsync";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->run = [](cli::Command&, const std::vector<std::string>&) { return serveRsync(kRsyncPort); };
  return cmd;
}

}  // namespace tandrel
