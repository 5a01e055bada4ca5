// The daemon opening that the relay plays for each accepted connection:
// greeting, client version, module, challenge, user name, then the target
// connection and its version line; pump.cc takes over from there.  Every
// step runs on the session's loop without blocking it: lines are read as
// their bytes arrive, name lookups run on the blocking pool, connects are
// non-blocking.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/strings.h"
#include "relay/blocking_pool.h"
#include "relay/session.h"
#include "tandrel/settings.h"

namespace tandrel {
namespace {

constexpr std::string_view kGreeting = "@RSYNCD: 31.0\n";
constexpr std::string_view kChallengePrefix = "@RSYNCD: AUTHREQD ";
constexpr std::string_view kInternalError = "@ERROR: Internal error\n";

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

// ---------------------------------------------------------------------------
// Handshake writes.  Their outcome is ignored: a broken connection shows at
// the next read.  What a socket cannot take at once waits in `out` and goes
// when the socket is writable, or first thing when the relay starts.

void flushOut(int fd, std::string& out) {
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) std::string().swap(out);
      return;
    }
    out.erase(0, static_cast<size_t>(n));
  }
  out.shrink_to_fit();
}

void sendOut(int fd, std::string& out, std::string_view data) {
  out.append(data);
  flushOut(fd, out);
}

// ---------------------------------------------------------------------------
// Handshake line reading.

enum class LineRead { kLine, kWait, kFailed };

// Reads from the non-blocking socket `fd` until `held` holds a line feed,
// then moves that line (line feed included) to `*line`.  Fails with "EOF"
// when the stream ends before a line feed, with the read error, or when
// kMaxHandshakeLine bytes hold no line feed.  Bytes beyond the line stay in
// `held`.  At most kMaxHandshakeLine bytes are ever held: a read takes only
// what the current line may still use, so `held` grows with what arrives.
LineRead readLine(int fd, std::string& held, char* scratch, std::string* line, std::string* error) {
  for (;;) {
    size_t nl = held.find('\n');
    if (nl != std::string::npos) {
      line->assign(held, 0, nl + 1);
      held.erase(0, nl + 1);
      if (held.empty()) held.shrink_to_fit();
      return LineRead::kLine;
    }
    if (held.size() >= kMaxHandshakeLine) {
      *error = fmt::format("line longer than {} bytes", kMaxHandshakeLine);
      return LineRead::kFailed;
    }
    ssize_t n = ::recv(fd, scratch, kMaxHandshakeLine - held.size(), MSG_DONTWAIT);
    if (n == 0) {
      *error = "EOF";
      return LineRead::kFailed;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return LineRead::kWait;
      *error = base::ErrnoText(errno);
      return LineRead::kFailed;
    }
    held.append(scratch, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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

// Whether every byte of `name` may stand in a host name: ASCII letters,
// digits, '.', '-' and '_'.  A NUL would end the name for the resolver after
// the suffix test has seen all of it; control bytes, '/', ':' and the like
// name no container.
bool hostNameBytes(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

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

}  // namespace

void setRsyncOutputFd(int fd) { out_fd.store(fd); }

std::string extractUsernameFromAuth(std::string_view line) {
  writeOut(fmt::format("Rsync Auth Line:  {}\n", line));
  std::string_view user = line.substr(0, line.find(' '));
  return std::string(user.substr(0, user.find('@')));
}

base::Result<std::vector<TargetAddress>> resolveTarget(const std::string& name, uint16_t port) {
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
  std::vector<TargetAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TargetAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string connectError(const TargetAddress& a, int err) {
  return fmt::format("connect {}: {}", addressText(reinterpret_cast<const sockaddr*>(&a.addr)), base::ErrnoText(err));
}

base::Result<int> connectTarget(const std::string& name, uint16_t port) {
  auto addrs = resolveTarget(name, port);
  if (!addrs) return base::Fail(addrs.error());
  std::string first_error;
  for (const TargetAddress& a : *addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0 && connectFully(fd, sa, a.len) == 0) {
      setNoDelay(fd);
      return fd;
    }
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (first_error.empty()) first_error = connectError(a, err);
  }
  if (first_error.empty()) first_error = fmt::format("lookup {}: no address", name);
  return base::Fail(first_error);
}

// ---------------------------------------------------------------------------
// The session's handshake.

void Session::Start(int client, TargetConnector connect, std::function<void()> on_end) {
  auto loop = LoopPool::Get().Next();
  if (!loop) {
    base::Logf("Error starting connection handler: {}", loop.error().text());
    ::close(client);
    if (on_end) on_end();
    return;
  }
  auto* s = new Session(*loop, client, std::move(connect), std::move(on_end));
  (*loop)->Post([s] { s->Begin(); });
}

Session::Session(EventLoop* loop, int client, TargetConnector connect, std::function<void()> on_end)
    : loop_(loop), client_(client), connect_(std::move(connect)), on_end_(std::move(on_end)) {}

void Session::Begin() {
  setNonBlocking(client_);
  setNoDelay(client_);
  sendOut(client_, client_out_, kGreeting);
  if (!loop_->Watch(client_, this, kClientSide)) {
    base::Logf("Error starting connection handler: epoll: {}", base::ErrnoText(errno));
    End();
  }
  // The socket is reported at once when bytes are waiting already.
}

void Session::OnReady(int side, uint32_t events) {
  if (state_ == State::kRelaying) {
    OnRelayReady(side, events);
    return;
  }
  if (state_ == State::kClosed) return;
  if (side == kClientSide) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flushOut(client_, client_out_);
    // The client is read only while one of its lines is awaited; what it
    // sends later waits in the kernel until the relay starts.
    if (state_ == State::kVersion || state_ == State::kModule || state_ == State::kAuth) ReadClient();
    return;
  }
  if (state_ == State::kConnecting) {
    OnConnectDone();
  } else if (state_ == State::kTargetVersion) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flushOut(target_, target_out_);
    ReadTarget();
  }
}

void Session::ReadClient() {
  for (;;) {
    std::string line, error;
    switch (readLine(client_, client_held_, loop_->scratch(), &line, &error)) {
      case LineRead::kWait:
        return;
      case LineRead::kFailed:
        if (state_ == State::kVersion) {
          base::Logf("Error reading client version: {}", error);
        } else if (state_ == State::kModule) {
          base::Logf("Error reading module name: {}", error);
        } else {
          base::Logf("Error reading auth line: {}", error);
        }
        End();
        return;
      case LineRead::kLine:
        break;
    }
    if (state_ == State::kVersion) {
      version_ = std::move(line);
      base::Logf("Received client version: {}", version_);
      state_ = State::kModule;
    } else if (state_ == State::kModule) {
      module_ = std::string(base::Trim(line));
      base::Logf("Received module name: {}", module_);
      sendOut(client_, client_out_, fmt::format("{}{}\n", kChallengePrefix, drawChallenge()));
      state_ = State::kAuth;
    } else {
      name_ = extractUsernameFromAuth(base::Trim(line));
      base::Logf("Extracted username: {}", name_);
      if (!hasAppSuffix(name_) || !hostNameBytes(name_)) {
        base::Logf("invalid username {}\n", name_);
        End();
        return;
      }
      Dial();
      return;
    }
  }
}

void Session::Dial() {
  state_ = State::kDialing;
  // The session waits for the job's outcome and nothing else can end it
  // meanwhile (its client is not read), so the job may name it.
  EventLoop* loop = loop_;
  base::Status queued;
  if (connect_) {
    queued = RunBlocking([this, loop] {
      auto fd = connect_(name_);
      loop->Post([this, fd = std::move(fd)]() mutable { OnConnected(std::move(fd)); });
    });
  } else {
    queued = RunBlocking([this, loop] {
      auto addrs = resolveTarget(name_, kRsyncPort);
      loop->Post([this, addrs = std::move(addrs)]() mutable { OnResolved(std::move(addrs)); });
    });
  }
  if (!queued) ConnectFailed(queued.error().text());
}

void Session::OnResolved(base::Result<std::vector<TargetAddress>> addrs) {
  if (!addrs) {
    ConnectFailed(addrs.error().text());
    return;
  }
  addrs_ = std::move(*addrs);
  next_addr_ = 0;
  TryNextAddress();
}

void Session::OnConnected(base::Result<int> fd) {
  if (!fd) {
    ConnectFailed(fd.error().text());
    return;
  }
  target_ = *fd;
  setNonBlocking(target_);
  RecordEndpoint(target_, &target_end_);
  if (!loop_->Watch(target_, this, kTargetSide)) {
    ConnectFailed(fmt::format("epoll: {}", base::ErrnoText(errno)));
    return;
  }
  TargetReady();
}

// Tries the addresses in the resolver's order; the first failure is the one
// reported when none succeeds.
void Session::TryNextAddress() {
  while (next_addr_ < addrs_.size()) {
    const TargetAddress& a = addrs_[next_addr_++];
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    int rc = fd < 0 ? -1 : ConnectRecorded(fd, sa, a.len, &target_end_);
    if (rc == 0 || (rc < 0 && errno == EINPROGRESS)) {
      target_ = fd;
      if (loop_->Watch(fd, this, kTargetSide)) {
        state_ = State::kConnecting;
        if (rc == 0) OnConnectDone();
        return;
      }
      rc = -1;
      target_ = -1;
    }
    int err = errno;
    if (fd >= 0) ::close(fd);
    ForgetEndpoint(&target_end_);
    if (first_error_.empty()) first_error_ = connectError(a, err);
  }
  ConnectFailed(first_error_.empty() ? fmt::format("lookup {}: no address", name_) : first_error_);
}

void Session::OnConnectDone() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(target_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == 0) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(target_, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
      TargetReady();
      return;
    }
    if (errno != ENOTCONN) err = errno;
    if (err == 0) return;  // still connecting
  }
  ::close(target_);
  target_ = -1;
  ForgetEndpoint(&target_end_);
  if (first_error_.empty()) first_error_ = connectError(addrs_[next_addr_ - 1], err);
  TryNextAddress();
}

void Session::TargetReady() {
  std::vector<TargetAddress>().swap(addrs_);
  std::string().swap(first_error_);
  setNoDelay(target_);
  state_ = State::kTargetVersion;
  sendOut(target_, target_out_, version_);
  ReadTarget();
}

void Session::ReadTarget() {
  std::string line, error;
  switch (readLine(target_, target_held_, loop_->scratch(), &line, &error)) {
    case LineRead::kWait:
      return;
    case LineRead::kFailed:
      base::Logf("Error reading target version: {}", error);
      End();
      return;
    case LineRead::kLine:
      break;
  }
  writeOut(fmt::format("{} rsync version: {}\n", name_, line));
  sendOut(target_, target_out_, module_ + "\n");
  StartRelay();
}

void Session::ConnectFailed(const std::string& why) {
  base::Logf("Error connecting to container {}: {}", name_, why);
  sendOut(client_, client_out_, kInternalError);
  End();
}

void Session::HandshakeOver() {
  if (on_end_) {
    auto done = std::move(on_end_);
    on_end_ = nullptr;
    done();
  }
}

// Closes the target connection, then the client connection.
void Session::End() {
  state_ = State::kClosed;
  if (target_ >= 0) {
    ::close(target_);
    target_ = -1;
    ForgetEndpoint(&target_end_);
  }
  ::close(client_);
  client_ = -1;
  HandshakeOver();
  loop_->Retire(this);
}

void handleConnection(int client) { handleConnection(client, TargetConnector()); }

void handleConnection(int client, const TargetConnector& connect) {
  std::promise<void> over;
  std::future<void> waited = over.get_future();
  Session::Start(client, connect, [&over] { over.set_value(); });
  waited.wait();
}

void startConnection(int client) { Session::Start(client, TargetConnector(), nullptr); }

}  // namespace tandrel
