/*
 * Keeps one process-wide, mutex-guarded collection of local socket ends and tells whether a peer
 * address is among them. Recording reads the end with getsockname, normalizes it, inserts it and
 * leaves the caller a copy, which later serves as the key for removal. Lookups normalize the peer
 * the same way.
 */
#include "relay/own_endpoints.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

namespace tandrel {
namespace {

// `set` takes no part in the order, so a peer's Endpoint, where it is false, still matches a
// stored one.
struct Before {
  bool operator()(const Endpoint& a, const Endpoint& b) const {
    return std::tie(a.addr, a.port) < std::tie(b.addr, b.port);
  }
};
using EndSet = std::multiset<Endpoint, Before>;

std::mutex mu;
EndSet& ends() {  // guarded by mu
  static auto* set = new EndSet();
  return *set;
}

bool toEndpoint(const sockaddr* sa, socklen_t len, Endpoint* out) {
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out->addr = {};
    out->addr[10] = out->addr[11] = 0xff;
    std::memcpy(out->addr.data() + 12, &in->sin_addr, 4);
    out->port = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out->addr.data(), &in6->sin6_addr, 16);
    out->port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

// mu held.
void recordLocked(int fd, Endpoint* local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Endpoint e;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  if (!toEndpoint(reinterpret_cast<sockaddr*>(&ss), len, &e)) return;
  e.set = true;
  ends().insert(e);
  *local = e;
}

}  // namespace

int ConnectRecorded(int fd, const sockaddr* sa, socklen_t len, Endpoint* local) {
  int saved = 0;
  std::lock_guard<std::mutex> lock(mu);
  int rc = ::connect(fd, sa, len);
  if (rc == 0 || errno == EINPROGRESS) {
    // getsockname may overwrite errno, and the caller needs connect's EINPROGRESS.
    saved = errno;
    recordLocked(fd, local);
    errno = saved;
  }
  return rc;
}

void RecordEndpoint(int fd, Endpoint* local) {
  std::lock_guard<std::mutex> lock(mu);
  recordLocked(fd, local);
}

void ForgetEndpoint(Endpoint* local) {
  if (!local->set) return;
  std::lock_guard<std::mutex> lock(mu);
  auto it = ends().find(*local);
  // Erasing by iterator drops one entry; erasing by value would also drop equal ends recorded for
  // other sockets.
  if (it != ends().end()) ends().erase(it);
  local->set = false;
}

bool IsOwnEndpoint(const sockaddr* peer, socklen_t len) {
  Endpoint e;
  if (!toEndpoint(peer, len, &e)) return false;
  std::lock_guard<std::mutex> lock(mu);
  return ends().count(e) > 0;
}

}  // namespace tandrel
