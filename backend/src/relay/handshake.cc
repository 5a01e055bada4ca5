// The daemon opening that the relay plays for each accepted connection:
// greeting, client version, module, challenge, user name, then the target
// connection and its version line; relay_loop.cc takes over from there.
#include "relay/rsync.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"
#include "relay/relay_loop.h"
#include "base/strings.h"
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

}  // namespace tandrel
