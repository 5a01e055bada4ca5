// The relay's listener: one dual-stack socket on the rsync port, and a
// handshake for every accepted connection.
#include "relay/rsync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/strings.h"

namespace tandrel {
namespace {

// Stack of a handshake thread.  The deepest user is the system resolver,
// whose scratch space on a thread stays under a quarter of the stack.
constexpr size_t kHandshakeStack = 256 * 1024;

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
