// The relay's listener: one dual-stack socket on the rsync port, accepted
// on the command's own thread; each accepted connection goes to an event
// loop (session.h).
#include "relay/rsync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdint>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/ssh_entry.h"
#include "base/strings.h"
#include "relay/own_endpoints.h"

namespace tandrel {
namespace {

// The first pause after an accept failed for want of a resource, and the
// longest: the pause doubles with each further such failure and a success
// ends it.  The connections waiting in the backlog stay there meanwhile.
constexpr int kFirstPauseMs = 5;
constexpr int kLongestPauseMs = 1000;

// Failures that end only when some other connection releases what it
// holds; accepting again at once would spin a core and flood the log.
bool outOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

void sleepMs(int ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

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

}  // namespace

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
  int pause_ms = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int client = ::accept4(*listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      int err = errno;
      // An interrupted call, or a connection that went away while queued,
      // is no failure of the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
      base::Logf("接受连接错误: accept tcp :{}: {}", port, base::ErrnoText(err));
      if (outOfResources(err)) {
        pause_ms = pause_ms == 0 ? kFirstPauseMs : std::min(2 * pause_ms, kLongestPauseMs);
        sleepMs(pause_ms);
      }
      continue;
    }
    pause_ms = 0;
    // A hop of the relay to itself ends here, before its greeting; the
    // outer connection then reads the end of its target's stream.
    if (IsOwnEndpoint(reinterpret_cast<sockaddr*>(&peer), peer_len)) {
      ::close(client);
      continue;
    }
    startConnection(client);
  }
}

std::unique_ptr<cli::Command> forwardRsync() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "forward-rsync";
  cmd->hidden = true;
  cmd->flag_parsing = cli::FlagParsing::kIgnoreUnknown;
  cmd->run = [](cli::Command&, const std::vector<std::string>&) {
    base::RefuseServiceStartedOverSsh("forward-rsync");
    return serveRsync(kRsyncPort);
  };
  return cmd;
}

}  // namespace tandrel
