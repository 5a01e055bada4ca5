#include "relay/lookup.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace tandrel {
namespace {

// The channel's sockets, opened as the library would, but so that the
// reason of a failed socket(2) can be told (it reports a name server it
// could not reach, as if the server had refused).
int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }

int connectSocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void*) { return ::connect(fd, sa, len); }

ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                         void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int n, void*) { return ::writev(fd, iov, n); }

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

Lookup* Lookup::Start(EventLoop* loop, const std::string& name, uint16_t port, Done done) {
  auto* lookup = new Lookup(loop, name, std::move(done));
  lookup->Begin(port);
  return lookup;
}

Lookup::Lookup(EventLoop* loop, std::string name, Done done)
    : loop_(loop), name_(std::move(name)), done_(std::move(done)) {}

void Lookup::Begin(uint16_t port) {
  static const ares_socket_functions kSockets = {&Lookup::OpenSocket, &closeSocket, &connectSocket, &receiveFrom,
                                                 &sendVector};
  initLibrary();
  deadline_ = std::chrono::steady_clock::now() + kLookupDeadline;
  sockets_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (sockets_ < 0) {
    Fail(base::ErrnoText(errno));
    return;
  }
  if (!loop_->Watch(sockets_, this, 0)) {
    Fail(base::ErrnoText(errno));
    return;
  }
  ares_options opts{};
  // No search list: ARES_FLAG_NOSEARCH alone does not keep this version's
  // ares_getaddrinfo from applying resolv.conf's, an empty list does.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.domains = nullptr;
  opts.ndomains = 0;
  opts.sock_state_cb = &Lookup::OnSocketState;
  opts.sock_state_cb_data = this;
  int rc = ares_init_options(&channel_, &opts, ARES_OPT_FLAGS | ARES_OPT_DOMAINS | ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS) {
    channel_ = nullptr;
    Fail(StatusText(rc));
    return;
  }
  ares_set_socket_functions(channel_, &kSockets, this);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  std::string service = std::to_string(port);
  // Answers from /etc/hosts come inside this call: Settle then asks for a
  // turn, so that `done` never runs inside Start.
  ares_getaddrinfo(channel_, name_.c_str(), service.c_str(), &hints, &Lookup::OnAddrinfo, this);
  if (outcome_) {
    loop_->Again(this, 0);
    return;
  }
  Settle();
}

void Lookup::Fail(const std::string& why) {
  outcome_ = base::Fail(fmt::format("lookup {}: {}", name_, why));
  loop_->Again(this, 0);
}

void Lookup::OnReady(int, uint32_t) {
  if (outcome_) {
    Deliver();
    return;
  }
  // The set is level-triggered but watched edge-triggered by the loop: a
  // socket that is still ready after this turn is looked at again on the
  // next one.
  epoll_event events[16];
  int n = ::epoll_wait(sockets_, events, 16, 0);
  for (int i = 0; i < n && !outcome_; ++i) {
    int fd = events[i].data.fd;
    bool in = events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP);
    bool out = events[i].events & EPOLLOUT;
    ares_process_fd(channel_, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
  }
  if (n > 0 && !outcome_) loop_->Again(this, 0);
  Settle();
}

void Lookup::OnDeadline() {
  if (!outcome_ && std::chrono::steady_clock::now() >= deadline_) {
    outcome_ = base::Fail(fmt::format("lookup {}: {}", name_, ::gai_strerror(EAI_AGAIN)));
  }
  // The resolver's own time-outs: a retry, or the next name server.
  if (!outcome_) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  Settle();
}

void Lookup::Settle() {
  if (outcome_) {
    Deliver();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(deadline_ - now), std::chrono::microseconds(0));
  timeval max{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  timeval tv{};
  timeval* next = ares_timeout(channel_, &max, &tv);
  loop_->SetDeadline(this, now + std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
}

void Lookup::Deliver() {
  auto outcome = std::move(*outcome_);
  Done done = std::move(done_);
  Release();
  done(std::move(outcome));
}

void Lookup::Cancel() { Release(); }

// Closes the channel (whose pending query ends with ARES_EDESTRUCTION, which
// OnAddrinfo ignores) and the set, and retires the lookup.
void Lookup::Release() {
  if (!outcome_) outcome_ = base::Fail("cancelled");
  if (channel_ != nullptr) {
    ares_destroy(channel_);
    channel_ = nullptr;
  }
  if (sockets_ >= 0) {
    ::close(sockets_);
    sockets_ = -1;
  }
  loop_->Retire(this);
}

std::string Lookup::StatusText(int status) const {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return ::gai_strerror(EAI_NONAME);
    case ARES_ENODATA:
      return ::gai_strerror(EAI_NODATA);
    case ARES_ENOMEM:
      return ::gai_strerror(EAI_MEMORY);
    case ARES_ECONNREFUSED:
      if (socket_errno_ != 0) return base::ErrnoText(socket_errno_);
      return ::gai_strerror(EAI_AGAIN);
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return ::gai_strerror(EAI_AGAIN);
    default:
      return ares_strerror(status);
  }
}

void Lookup::OnAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* self = static_cast<Lookup*>(arg);
  if (self->outcome_) {  // cancelled, or past its deadline
    if (res != nullptr) ares_freeaddrinfo(res);
    return;
  }
  if (status != ARES_SUCCESS) {
    self->outcome_ = base::Fail(fmt::format("lookup {}: {}", self->name_, self->StatusText(status)));
    if (res != nullptr) ares_freeaddrinfo(res);
    return;
  }
  std::vector<TargetAddress> addrs;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TargetAddress a;
    std::memcpy(&a.addr, n->ai_addr, n->ai_addrlen);
    a.len = n->ai_addrlen;
    addrs.push_back(a);
  }
  ares_freeaddrinfo(res);
  if (addrs.empty()) {
    self->outcome_ = base::Fail(fmt::format("lookup {}: no address", self->name_));
  } else {
    self->outcome_ = std::move(addrs);
  }
}

void Lookup::OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<Lookup*>(data);
  if (!readable && !writable) {
    ::epoll_ctl(self->sockets_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = (readable ? uint32_t{EPOLLIN} : 0u) | (writable ? uint32_t{EPOLLOUT} : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(self->sockets_, EPOLL_CTL_MOD, fd, &ev) < 0 && errno == ENOENT) {
    ::epoll_ctl(self->sockets_, EPOLL_CTL_ADD, fd, &ev);
  }
}

ares_socket_t Lookup::OpenSocket(int domain, int type, int protocol, void* data) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    static_cast<Lookup*>(data)->socket_errno_ = errno;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

}  // namespace tandrel
