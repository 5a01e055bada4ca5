/*
 * Downloads a resource over plain HTTP/1.1 into a string, with progress reports and cancellation.
 * Fetch parses the URL, connects, sends one GET and feeds what it receives to a Beast parser until
 * the message is complete. The socket is non-blocking, and waits on it go through WaitFd, which
 * polls in short slices to check the cancel callback. The idle timeout starts anew with each wait,
 * so it limits silence, not the length of the whole transfer.
 */
#include "fetch.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

namespace emulator {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
// Bounds how long a cancellation can go unnoticed in a wait or a delay.
constexpr std::chrono::milliseconds kPollSlice{100};

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`, in slices so that cancellation is
// noticed.  Fails on cancellation or when `timeout` passes.
base::Status WaitFd(int fd, short events, std::chrono::milliseconds timeout,
                    const std::function<bool()>& cancelled, const char* what) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cancelled()) return base::Fail("cancelled");
    // Truncated to whole milliseconds, so less than 1 ms left counts as timed out. A 250 ms
    // timeout polls for about 100, 100 and 50 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Fail(fmt::format("{}: timed out", what));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("{}: {}", what, base::ErrnoText(errno)));
    }
    // Also reached for an error or hang-up on the descriptor; the caller's next socket call then
    // reports it.
    if (r > 0) return base::OK();
  }
}

// Tries the resolved addresses in turn and returns the first connected descriptor, which the
// caller must close. Each address gets its own idle_timeout; if none answers, the error carries
// the last failure.
base::Result<int> Connect(const HttpUrl& u, const FetchOptions& o, const std::function<bool()>& cancelled) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", u.host, ::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoText(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    if (errno == EINPROGRESS) {
      auto waited = WaitFd(fd, POLLOUT, o.idle_timeout, cancelled, "connect");
      if (!waited) {
        ::close(fd);
        // Cancellation ends the whole attempt, while a timeout only moves on to the next address.
        // The two are told apart by the text, which must match the one in WaitFd.
        if (waited.error().text() == "cancelled") {
          ::freeaddrinfo(res);
          return base::Fail(waited.error());
        }
        last = waited.error().text();
        continue;
      }
      // Being writable only means the connection attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        ::freeaddrinfo(res);
        return fd;
      }
      last = base::ErrnoText(err);
    } else {
      last = base::ErrnoText(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return base::Fail(fmt::format("connect {}:{}: {}", u.host, u.port, last));
}

base::Status SendAll(int fd, std::string_view data, const FetchOptions& o, const std::function<bool()>& cancelled) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process. A send may take only part of the data, so the loop
    // drops what was sent and goes on.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto w = WaitFd(fd, POLLOUT, o.idle_timeout, cancelled, "send");
      if (!w) return w;
      continue;
    }
    return base::Fail(fmt::format("send: {}", base::ErrnoText(errno)));
  }
  return base::OK();
}

}  // namespace

base::Result<HttpUrl> ParseHttpUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return base::Fail("unsupported URL " + base::Quote(url));
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  HttpUrl u;
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target[0] == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) return base::Fail("unsupported URL " + base::Quote(url));
  // Kept as written, with brackets and any port, for the Host header; host and port below are for
  // the address lookup.
  u.host_header = authority;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return base::Fail("bad host in URL " + base::Quote(url));
    // The lookup needs an IPv6 address without brackets: "[::1]:81" gives host "::1" and port
    // "81".
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return base::Fail("bad host in URL " + base::Quote(url));
    u.port = after.empty() ? "" : after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  }
  if (u.port.empty()) u.port = "80";
  if (u.host.empty()) return base::Fail("no host in URL " + base::Quote(url));
  return u;
}

base::Result<std::string> Fetch(const std::string& url, const FetchOptions& o,
                                const std::function<void(const FetchProgress&)>& on_progress,
                                const std::function<bool()>& cancelled) {
  auto u = ParseHttpUrl(url);
  if (!u) return base::Fail(u.error());
  auto fd_or = Connect(*u, o, cancelled);
  if (!fd_or) return base::Fail(fd_or.error());
  Fd fd(*fd_or);

  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tandrel-emulator\r\nAccept: */*\r\n"
      "Connection: close\r\n\r\n",
      u->target, u->host_header);
  if (auto s = SendAll(fd.get(), request, o, cancelled); !s) return base::Fail(s.error());

  http::response_parser<http::string_body> parser;
  // Lets one put() go on from the header into the body; otherwise the parser would stop after each
  // part of the message.
  parser.eager(true);
  // Lifts Beast's default body limit, which would fail larger downloads.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::string pending;  // received, not yet consumed by the parser
  // At least one byte, because recv into an empty buffer returns 0, which the loop below would
  // take for the end of the connection.
  std::string chunk(std::max<size_t>(o.chunk_bytes, 1), '\0');

  auto report = [&] {
    FetchProgress p;
    p.current = parser.get().body().size();
    // Without a Content-Length, as in a chunked response, total is left as FetchProgress
    // initializes it.
    if (auto cl = parser.content_length()) p.total = *cl;
    on_progress(p);
  };

  while (!parser.is_done()) {
    auto w = WaitFd(fd.get(), POLLIN, o.idle_timeout, cancelled, "receive");
    if (!w) return base::Fail(w.error());
    ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Fail(fmt::format("receive: {}", base::ErrnoText(errno)));
    }
    boost::beast::error_code ec;
    if (n == 0) {
      // The end of the connection completes a body that has no declared length, but is an error if
      // a declared length was not reached.
      parser.put_eof(ec);
      if (ec) return base::Fail(fmt::format("receive: connection closed early ({})", ec.message()));
      break;
    }
    pending.append(chunk.data(), static_cast<size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // Not a failure: the parser wants more bytes than it has. The unconsumed rest stays in
      // pending and is joined with the next receive.
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return base::Fail(fmt::format("bad response: {}", ec.message()));
      if (used == 0) break;
    }
    if (parser.is_header_done()) {
      // Tested as soon as the header is in, so an error page is not downloaded to its end.
      if (parser.get().result_int() != 200) {
        return base::Fail(fmt::format("unexpected HTTP status {}", parser.get().result_int()));
      }
      report();
    }
    // Slows the transfer down between receives, still checking for cancellation: a 250 ms delay
    // sleeps about 100, 100 and 50 ms. Nothing is delayed after the last chunk.
    if (o.chunk_delay.count() > 0 && !parser.is_done()) {
      auto until = Clock::now() + o.chunk_delay;
      while (Clock::now() < until) {
        if (cancelled()) return base::Fail("cancelled");
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), kPollSlice));
      }
    }
  }
  if (!parser.is_header_done()) return base::Fail("receive: connection closed before the response");
  // Needed for a body ended by the connection closing, which leaves the loop before its own
  // report. In other cases the final figures are reported twice.
  report();
  return std::move(parser.get().body());
}

}  // namespace emulator
