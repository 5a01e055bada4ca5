#include "client/tcp_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace client {
namespace {

constexpr size_t kBufferBytes = 256 * 1024;

void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One attempt, or -1 with its reason in *err.
int ConnectOne(const addrinfo* ai, int timeout_seconds, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) {
      *err = errno;
      ::close(fd);
      return -1;
    }
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) {
    *err = so_error;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moved at once, at most; more than a pipe holds, so that one move takes
// what a pipe offers.
constexpr size_t kChunkBytes = 1 << 20;

bool Writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

void QuickAck(int sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// One direction of the relay.  The bytes go from `src` to `dst` by splice
// (ssh's side is a pipe: the kernel moves pages, and the relay costs
// little processor time beside ssh's own); where splice refuses the pair,
// they wait in `buf` until `dst` takes them.
struct Direction {
  Direction(int from, int to) : src(from), dst(to) {}

  int src;
  int dst;
  bool splice = true;
  std::vector<char> buf;
  size_t start = 0, end = 0;
  bool dst_full = false;  // the last splice found no room in `dst`
  bool open = true;

  // Whether the next move waits for room in `dst` rather than for bytes
  // from `src`.
  bool waits_for_dst() const { return start < end || dst_full; }
};

enum class Step { kGoing, kEnded, kBroken };

// Moves what it can without blocking.  kEnded: `src` reached its end of
// stream; kBroken: either side failed.  `sock` is acknowledged at once
// after each read from it.
Step Move(Direction& d, int sock) {
  if (d.splice && d.start == d.end) {
    ssize_t n = ::splice(d.src, nullptr, d.dst, nullptr, kChunkBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (d.src == sock) QuickAck(sock);
    if (n > 0) {
      d.dst_full = false;
      return Step::kGoing;
    }
    if (n == 0) return Step::kEnded;
    if (errno == EAGAIN || errno == EINTR) {
      d.dst_full = !Writable(d.dst);
      return Step::kGoing;
    }
    if (errno != EINVAL) return Step::kBroken;
    d.splice = false;  // not a pipe on either side: copy instead
    d.dst_full = false;
  }
  if (d.buf.empty()) d.buf.resize(kBufferBytes);
  if (d.start == d.end) {
    ssize_t n = ::read(d.src, d.buf.data(), d.buf.size());
    if (d.src == sock) QuickAck(sock);
    if (n == 0) return Step::kEnded;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Step::kGoing : Step::kBroken;
    d.start = 0;
    d.end = static_cast<size_t>(n);
  }
  ssize_t n = ::write(d.dst, d.buf.data() + d.start, d.end - d.start);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Step::kGoing : Step::kBroken;
  d.start += static_cast<size_t>(n);
  if (d.start == d.end) d.start = d.end = 0;
  return Step::kGoing;
}

}  // namespace

base::Result<int> ConnectTcp(const std::string& host, const std::string& port, int timeout_seconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Fail("ssh: Could not resolve hostname " + host + ": " +
                      (rc == EAI_SYSTEM ? base::ErrnoText(errno) : std::string(::gai_strerror(rc))));
  }
  int err = ECONNREFUSED;
  int fd = -1;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) fd = ConnectOne(ai, timeout_seconds, &err);
  ::freeaddrinfo(found);
  if (fd < 0) return base::Fail("ssh: connect to host " + host + " port " + port + ": " + base::ErrnoText(err));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

void Relay(int sock, int in, int out) {
  SetNonBlocking(sock);
  SetNonBlocking(in);
  SetNonBlocking(out);
  // Larger pipes, fewer wake-ups (a refusal costs only that).
  ::fcntl(in, F_SETPIPE_SZ, static_cast<int>(kChunkBytes));
  ::fcntl(out, F_SETPIPE_SZ, static_cast<int>(kChunkBytes));
  Direction up(in, sock), down(sock, out);
  for (;;) {
    // The device's side waits on `sock` for reading, writing or both.
    short sock_events = 0;
    pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLOUT, 0}, {sock, 0, 0}};
    if (up.open) {
      if (up.waits_for_dst()) {
        sock_events |= POLLOUT;
      } else {
        fds[0].fd = in;
      }
    }
    // `out` is watched even with nothing to write: its error says that ssh
    // is gone, after which nobody would read what the device still sends.
    fds[1].fd = out;
    if (down.waits_for_dst()) {
      fds[1].events = POLLOUT;
    } else {
      fds[1].events = 0;
      sock_events |= POLLIN;
    }
    fds[2].events = sock_events;
    if (sock_events == 0) fds[2].fd = -1;  // else its hang-up would wake this loop over and over
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const short ready = POLLIN | POLLOUT | POLLHUP | POLLERR;
    if (up.open &&
        ((up.waits_for_dst() ? fds[2].revents & (POLLOUT | POLLHUP | POLLERR) : fds[0].revents & ready) != 0)) {
      Step s = Move(up, sock);
      if (s == Step::kBroken) break;
      if (s == Step::kEnded) {
        up.open = false;
        ::shutdown(sock, SHUT_WR);
      }
    }
    if (!down.waits_for_dst() && (fds[1].revents & POLLERR) != 0) break;
    if ((down.waits_for_dst() ? fds[1].revents & ready : fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (Move(down, sock) != Step::kGoing) break;
    }
  }
  ::close(out);
  ::close(sock);
}

}  // namespace client
