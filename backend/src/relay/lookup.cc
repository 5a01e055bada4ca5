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

// The link between one query and its lookup, the query's callback argument.
// It lives until the callback has run (with the answer, or when the channel
// closes) and forgets its lookup when that ends first.
struct Ticket {
  Lookup* lookup;
  Channel* channel;
};

// One c-ares channel and the epoll set of its sockets (level-triggered,
// itself watched by the loop), with the count of the lookups that wait on
// it.  It closes as soon as none waits.
class Channel final : public Watcher {
 public:
  // The channel of `loop` that takes lookups now; opens one when there is
  // none, or when the current one has served its share.
  static base::Result<Channel*> ForNewLookup(EventLoop* loop);

  // Starts the query of `l` on this channel.
  void Query(Lookup* l, const std::string& name, uint16_t port);

  // `l` no longer waits (answered, expired or cancelled).  The last one
  // closes the channel.
  void Forget(Lookup* l);

  void OnReady(int side, uint32_t events) override;
  void OnDeadline() override;

 private:
  explicit Channel(EventLoop* loop) : loop_(loop), opened_(std::chrono::steady_clock::now()) {}
  base::Status Open();
  void Arm();
  void Close();
  std::string StatusText(int status) const;

  static void OnAddrinfo(void* arg, int status, int timeouts, ares_addrinfo* res);
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable);
  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data);

  EventLoop* loop_;
  ares_channel ares_ = nullptr;
  int sockets_ = -1;
  const std::chrono::steady_clock::time_point opened_;
  size_t started_ = 0;    // lookups started on it
  size_t waiting_ = 0;    // of them, those that still wait
  int socket_errno_ = 0;  // why the last socket could not be opened, if it could not
};

namespace {

// The channel of this thread's loop that takes new lookups, if any.
thread_local Channel* current = nullptr;

// The channel's sockets, opened as the library would, but so that the
// reason of a failed socket(2) can be told (the library reports a name
// server that it could not reach, as if the server had refused).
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

std::string lookupError(const std::string& name, std::string_view why) { return fmt::format("lookup {}: {}", name, why); }

}  // namespace

// ---------------------------------------------------------------------------
// Lookup

Lookup* Lookup::Start(EventLoop* loop, const std::string& name, uint16_t port, Done done) {
  auto* l = new Lookup(loop, name, std::move(done));
  loop->SetDeadline(l, std::chrono::steady_clock::now() + kLookupDeadline);
  auto channel = Channel::ForNewLookup(loop);
  if (!channel) {
    l->Answer(base::Fail(lookupError(name, channel.error().text())));
    return l;
  }
  l->channel_ = *channel;
  l->channel_->Query(l, name, port);  // an answer from /etc/hosts comes inside
  return l;
}

Lookup::Lookup(EventLoop* loop, std::string name, Done done)
    : loop_(loop), name_(std::move(name)), done_(std::move(done)) {}

void Lookup::Answer(Outcome outcome) {
  if (outcome_) return;
  outcome_ = std::move(outcome);
  loop_->ClearDeadline(this);
  loop_->Again(this, 0);
}

void Lookup::OnReady(int, uint32_t) {
  if (!outcome_) return;
  Outcome outcome = std::move(*outcome_);
  Done done = std::move(done_);
  Release();
  done(std::move(outcome));
}

void Lookup::OnDeadline() { Answer(base::Fail(lookupError(name_, ::gai_strerror(EAI_AGAIN)))); }

void Lookup::Cancel() { Release(); }

void Lookup::Release() {
  if (channel_ != nullptr) {
    Channel* channel = std::exchange(channel_, nullptr);
    channel->Forget(this);
  }
  loop_->Retire(this);
}

// ---------------------------------------------------------------------------
// Channel

base::Result<Channel*> Channel::ForNewLookup(EventLoop* loop) {
  // A channel that has served its share takes no more; it closes once its
  // last lookup ends.
  if (current != nullptr &&
      (current->started_ >= Lookup::kLookupsPerChannel ||
       std::chrono::steady_clock::now() - current->opened_ >= Lookup::kChannelLife)) {
    current = nullptr;
  }
  if (current == nullptr) {
    auto* c = new Channel(loop);
    if (auto opened = c->Open(); !opened) {
      c->Close();
      return base::Fail(opened.error());
    }
    current = c;
  }
  return current;
}

base::Status Channel::Open() {
  static const ares_socket_functions kSockets = {&Channel::OpenSocket, &closeSocket, &connectSocket, &receiveFrom,
                                                 &sendVector};
  initLibrary();
  sockets_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (sockets_ < 0 || !loop_->Watch(sockets_, this, 0)) return base::Fail(base::ErrnoText(errno));
  ares_options opts{};
  // No search list: ARES_FLAG_NOSEARCH alone does not keep this version's
  // ares_getaddrinfo from applying resolv.conf's, an empty list does.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.domains = nullptr;
  opts.ndomains = 0;
  opts.sock_state_cb = &Channel::OnSocketState;
  opts.sock_state_cb_data = this;
  int rc = ares_init_options(&ares_, &opts, ARES_OPT_FLAGS | ARES_OPT_DOMAINS | ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS) {
    ares_ = nullptr;
    return base::Fail(StatusText(rc));
  }
  ares_set_socket_functions(ares_, &kSockets, this);
  return base::OK();
}

void Channel::Query(Lookup* l, const std::string& name, uint16_t port) {
  ++started_;
  ++waiting_;
  auto* ticket = new Ticket{l, this};
  l->ticket_ = ticket;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  std::string service = std::to_string(port);
  ares_getaddrinfo(ares_, name.c_str(), service.c_str(), &hints, &Channel::OnAddrinfo, ticket);
  Arm();
}

void Channel::Forget(Lookup* l) {
  if (l->ticket_ != nullptr) std::exchange(l->ticket_, nullptr)->lookup = nullptr;
  if (--waiting_ == 0) Close();
}

// What is left in the channel are queries of lookups that ended; their
// tickets go with the library's ARES_EDESTRUCTION callbacks.
void Channel::Close() {
  if (current == this) current = nullptr;
  if (ares_ != nullptr) {
    ares_destroy(ares_);
    ares_ = nullptr;
  }
  if (sockets_ >= 0) {
    ::close(sockets_);
    sockets_ = -1;
  }
  loop_->Retire(this);
}

void Channel::OnReady(int, uint32_t) {
  if (ares_ == nullptr) return;
  // The set is level-triggered but watched edge-triggered by the loop: a
  // socket that is still ready after this turn is looked at again on the
  // next one.
  epoll_event events[16];
  int n = ::epoll_wait(sockets_, events, 16, 0);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    bool in = events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP);
    bool out = events[i].events & EPOLLOUT;
    ares_process_fd(ares_, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
  }
  if (n > 0) loop_->Again(this, 0);
  Arm();
}

// The library's own time-outs: a retry, or the next name server.
void Channel::OnDeadline() {
  if (ares_ == nullptr) return;
  ares_process_fd(ares_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  Arm();
}

void Channel::Arm() {
  timeval tv{};
  timeval* next = ares_timeout(ares_, nullptr, &tv);
  if (next == nullptr) {
    loop_->ClearDeadline(this);
    return;
  }
  loop_->SetDeadline(this, std::chrono::steady_clock::now() + std::chrono::seconds(next->tv_sec) +
                               std::chrono::microseconds(next->tv_usec));
}

std::string Channel::StatusText(int status) const {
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

void Channel::OnAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* ticket = static_cast<Ticket*>(arg);
  Lookup* l = ticket->lookup;
  Channel* channel = ticket->channel;
  delete ticket;
  if (l == nullptr) {  // the lookup ended first
    if (res != nullptr) ares_freeaddrinfo(res);
    return;
  }
  l->ticket_ = nullptr;
  if (status != ARES_SUCCESS) {
    if (res != nullptr) ares_freeaddrinfo(res);
    l->Answer(base::Fail(lookupError(l->name_, channel->StatusText(status))));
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
    l->Answer(base::Fail(lookupError(l->name_, "no address")));
  } else {
    l->Answer(std::move(addrs));
  }
}

void Channel::OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<Channel*>(data);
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

ares_socket_t Channel::OpenSocket(int domain, int type, int protocol, void* data) {
  auto* self = static_cast<Channel*>(data);
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  self->socket_errno_ = fd < 0 ? errno : 0;
  return fd < 0 ? ARES_SOCKET_BAD : fd;
}

}  // namespace tandrel
