/*
 * Connects to a TCP service and returns the first line it sends, without sending anything. The
 * resolved addresses are tried in turn with non-blocking connects, and the first socket that
 * connects is read until a line feed, the end of the stream or the size limit. Both phases wait in
 * WaitFor against a fixed deadline, so a slow trickle of bytes cannot stretch the wait.
 */
#include "client/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace client {
namespace {

constexpr size_t kMaxLine = 256;

// Waits for `events` on `fd` until `deadline`; false on a timeout.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew each round, so an interrupted poll does not restart the
    // full wait. Less than a millisecond rounds to zero and counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Errors and hang-ups also wake poll; the caller learns of them from SO_ERROR or recv.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

base::Result<std::string> FirstLine(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail("cannot find " + host + ": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Each address gets the full timeout: with 5 s, three silent addresses take about 15 s before
    // the call fails.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // The connect goes on in the background; once the socket is writable, SO_ERROR holds its
    // outcome, 0 for success.
    if (err == EINPROGRESS) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) break;
    // A later failure overwrites this, so the message gives the reason of the last address whose
    // connect failed.
    why = base::ErrnoText(err);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return base::Fail("cannot connect to " + host + " port " + service + ": " + why);

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.size() < kMaxLine) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      ::close(fd);
      return base::Fail("port " + service + " accepts connections but sends " +
                        (line.empty() ? "nothing" : "no whole line") + " within " +
                        std::to_string(timeout.count() / 1000) + " s");
    }
    char buf[kMaxLine];
    // Peeking leaves the bytes queued, so the second recv can take just the line: of
    // "SSH-2.0-x\r\nabc" it takes 11 bytes.
    ssize_t n = ::recv(fd, buf, kMaxLine - line.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // A partial line cut off by the end of the stream is still returned as the answer.
      if (!line.empty()) return line;
      return base::Fail("port " + service + " closes the connection without a word");
    }
    // Take bytes up to and including a line feed, no further.
    size_t take = static_cast<size_t>(n);
    for (size_t i = 0; i < take; ++i) {
      if (buf[i] == '\n') {
        take = i + 1;
        break;
      }
    }
    n = ::recv(fd, buf, take, 0);
    if (n <= 0) continue;
    line.append(buf, static_cast<size_t>(n));
    if (line.back() == '\n') break;
  }
  ::close(fd);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace client
