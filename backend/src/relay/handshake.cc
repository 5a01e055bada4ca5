// The daemon opening that the relay plays for each accepted connection:
// greeting, client version, module, challenge, user name, then the target
// connection and its version line; pump.cc takes over from there.  Every
// step runs on the session's loop without blocking it: lines are read as
// their bytes arrive, name lookups run on the loop (lookup.h), connects are
// non-blocking.  The end of a session is here too: at once, or gracefully
// for a client that is owed bytes (End, CloseGracefully).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/line_writer.h"
#include "base/logger.h"
#include "base/strings.h"
#include "relay/lookup.h"
#include "relay/session.h"
#include "tandrel/settings.h"

namespace tandrel {
namespace {

constexpr std::string_view kGreeting = "@RSYNCD: 31.0\n";
constexpr std::string_view kChallengePrefix = "@RSYNCD: AUTHREQD ";
constexpr std::string_view kInternalError = "@ERROR: Internal error\n";

// ---------------------------------------------------------------------------
// Standard output: whole lines that never wait for its reader.

// Bytes of standard output lines that may wait for a reader that does not
// keep up; lines beyond them are dropped.
constexpr size_t kOutputBacklog = 1 << 20;

base::LineWriter& output() {
  static auto* writer = new base::LineWriter(1, kOutputBacklog, [](size_t dropped) {
    base::Logf("{} lines of standard output dropped: their reader did not keep up", dropped);
  });  // lives as long as the process
  return *writer;
}

void writeOut(std::string_view line) { output().Write(line); }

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

// Whether the peer of `fd` has hung up: its end of stream, or an error, has
// arrived.  Bytes that it sent before are no sign of anything.
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

void setRsyncOutputFd(int fd) { output().SetFd(fd); }

std::string extractUsernameFromAuth(std::string_view line) {
  writeOut(fmt::format("Rsync Auth Line:  {}\n", line));
  std::string_view user = line.substr(0, line.find(' '));
  return std::string(user.substr(0, user.find('@')));
}

std::string connectError(const TargetAddress& a, int err) {
  return fmt::format("connect {}: {}", addressText(reinterpret_cast<const sockaddr*>(&a.addr)), base::ErrnoText(err));
}

// ---------------------------------------------------------------------------
// The session's handshake.

void Session::Start(int client, TargetResolver resolve, std::function<void()> on_end) {
  auto loop = LoopPool::Get().Next();
  if (!loop) {
    base::Logf("Error starting connection handler: {}", loop.error().text());
    ::close(client);
    if (on_end) on_end();
    return;
  }
  auto* s = new Session(*loop, client, std::move(resolve), std::move(on_end));
  (*loop)->Post([s] { s->Begin(); });
}

Session::Session(EventLoop* loop, int client, TargetResolver resolve, std::function<void()> on_end)
    : loop_(loop), client_(client), resolve_(std::move(resolve)), on_end_(std::move(on_end)) {}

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
  switch (state_) {
    case State::kRelaying:
      OnRelayReady(side, events);
      return;
    case State::kClosing:
      if (side == kClientSide) OnClosingReady();
      return;
    case State::kClosed:
      return;
    default:
      break;
  }
  if (side == kClientSide) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flushOut(client_, client_out_);
    // The client is read only while one of its lines is awaited; what it
    // sends later waits in the kernel until the relay starts.  Its hang-up
    // ends the session whatever it waits for.
    if (state_ == State::kVersion || state_ == State::kModule || state_ == State::kAuth) {
      ReadClient();
    } else if (ClientGone(events)) {
      End();
    }
    return;
  }
  if (state_ == State::kConnecting) {
    OnConnectDone();
  } else if (state_ == State::kTargetVersion) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flushOut(target_, target_out_);
    ReadTarget();
  }
}

// A client that hangs up, or only shuts its sending side, while the relay
// reaches its target is gone: nothing in the opening lets it wait for an
// answer without sending.  `events` are those of the client's socket.
bool Session::ClientGone(uint32_t events) {
  if (!(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return false;
  base::Logf("Client left while connecting to container {}", name_);
  return true;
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
  state_ = State::kLookingUp;
  // The events that came with the authentication line were used up reading
  // it: a hang-up that came with them shows only here.
  if (hungUp(client_) && ClientGone(EPOLLRDHUP)) {
    End();
    return;
  }
  if (resolve_) {
    OnResolved(resolve_(name_));
    return;
  }
  // The session cancels the lookup whenever it ends first (End).
  lookup_ = Lookup::Start(loop_, name_, kRsyncPort, [this](base::Result<std::vector<TargetAddress>> addrs) {
    lookup_ = nullptr;
    OnResolved(std::move(addrs));
  });
}

void Session::OnResolved(base::Result<std::vector<TargetAddress>> addrs) {
  if (!addrs) {
    ConnectFailed(addrs.error().text());
    return;
  }
  addrs_ = std::move(*addrs);
  next_addr_ = 0;
  connect_by_ = std::chrono::steady_clock::now() + kConnectDeadline;
  TryNextAddress();
}

// Tries the addresses in the resolver's order, each for an equal share of
// what is left of the connect deadline; the first failure is the one
// reported when none succeeds.
void Session::TryNextAddress() {
  while (next_addr_ < addrs_.size()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= connect_by_) break;
    const TargetAddress& a = addrs_[next_addr_++];
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    int rc = fd < 0 ? -1 : ConnectRecorded(fd, sa, a.len, &target_end_);
    if (rc == 0 || (rc < 0 && errno == EINPROGRESS)) {
      target_ = fd;
      if (loop_->Watch(fd, this, kTargetSide)) {
        state_ = State::kConnecting;
        auto tries_left = static_cast<long>(addrs_.size() - next_addr_ + 1);
        loop_->SetDeadline(this, now + (connect_by_ - now) / tries_left);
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
  loop_->ClearDeadline(this);
  CloseTarget();
  if (first_error_.empty()) first_error_ = connectError(addrs_[next_addr_ - 1], err);
  TryNextAddress();
}

void Session::OnDeadline() {
  switch (state_) {
    case State::kConnecting:  // this address's share of the deadline is over
      CloseTarget();
      if (first_error_.empty()) first_error_ = connectError(addrs_[next_addr_ - 1], ETIMEDOUT);
      TryNextAddress();
      return;
    case State::kTargetVersion:
      ConnectFailed(fmt::format("read version from {}: {}", target_text_, base::ErrnoText(ETIMEDOUT)));
      return;
    case State::kClosing:
      End();
      return;
    default:
      return;
  }
}

void Session::TargetReady() {
  target_text_ = addressText(reinterpret_cast<const sockaddr*>(&addrs_[next_addr_ - 1].addr));
  std::vector<TargetAddress>().swap(addrs_);
  std::string().swap(first_error_);
  setNoDelay(target_);
  state_ = State::kTargetVersion;
  loop_->SetDeadline(this, std::chrono::steady_clock::now() + kVersionDeadline);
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
  loop_->ClearDeadline(this);
  std::string().swap(target_text_);
  writeOut(fmt::format("{} rsync version: {}\n", name_, line));
  sendOut(target_, target_out_, module_ + "\n");
  StartRelay();
}

void Session::ConnectFailed(const std::string& why) {
  base::Logf("Error connecting to container {}: {}", name_, why);
  sendOut(client_, client_out_, kInternalError);
  CloseGracefully();
}

void Session::HandshakeOver() {
  if (on_end_) {
    auto done = std::move(on_end_);
    on_end_ = nullptr;
    done();
  }
}

void Session::CloseTarget() {
  if (target_ < 0) return;
  ::close(target_);
  target_ = -1;
  ForgetEndpoint(&target_end_);
}

// Closes the target connection, then the client connection, at once.
void Session::End() {
  state_ = State::kClosed;
  if (lookup_ != nullptr) {
    lookup_->Cancel();
    lookup_ = nullptr;
  }
  CloseTarget();
  ::close(client_);
  client_ = -1;
  HandshakeOver();
  loop_->Retire(this);
}

// Closes the target connection now and lets the client read everything
// written to it before its end of stream: a close with unread bytes from
// the client would send a reset, which discards what is still queued on the
// client's side.
void Session::CloseGracefully() {
  loop_->ClearDeadline(this);
  CloseTarget();
  HandshakeOver();
  state_ = State::kClosing;
  loop_->SetDeadline(this, std::chrono::steady_clock::now() + kLinger);
  OnClosingReady();
}

void Session::OnClosingReady() {
  flushOut(client_, client_out_);
  if (client_out_.empty() && !client_shut_) {
    ::shutdown(client_, SHUT_WR);
    client_shut_ = true;
  }
  // What the client still sends is dropped, a bounded amount per turn.
  for (size_t taken = 0; !client_ended_;) {
    if (taken >= 4 * EventLoop::kScratch) {
      loop_->Again(this, kClientSide);
      return;
    }
    ssize_t n = ::recv(client_, loop_->scratch(), EventLoop::kScratch, MSG_DONTWAIT);
    if (n > 0) {
      taken += static_cast<size_t>(n);
    } else if (n == 0) {
      client_ended_ = true;
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      End();  // the client is gone
      return;
    }
  }
  if (client_out_.empty()) End();
}

void handleConnection(int client) { handleConnection(client, TargetResolver()); }

void handleConnection(int client, const TargetResolver& resolve) {
  std::promise<void> over;
  std::future<void> waited = over.get_future();
  Session::Start(client, resolve, [&over] { over.set_value(); });
  waited.wait();
}

void startConnection(int client) { Session::Start(client, TargetResolver(), nullptr); }

}  // namespace tandrel
