// One name lookup of the relay, run by c-ares on a session's event loop:
// no thread, no queue, and nothing of it outlives its session.
//
// Each lookup has a resolver channel of its own, made from the system's
// files when it starts, as the C library's resolver would use them:
// /etc/hosts and DNS in the order that nsswitch.conf's "hosts:" line (or
// resolv.conf's "lookup") gives, and resolv.conf's name servers and
// options.  The name is looked up exactly as given: no search list, no
// HOSTALIASES, and no trailing dot added (names in /etc/hosts match only
// without one).
//
// A lookup ends in one of three ways:
//   - the answer: `done` gets the addresses in the resolver's order, or
//     "lookup NAME: TEXT" with the C library's text for the same outcome
//     ("Name or service not known", "Temporary failure in name
//     resolution", "Too many open files", ...);
//   - its deadline (kLookupDeadline after Start): `done` gets "lookup NAME:
//     Temporary failure in name resolution", as a name server that never
//     answers reads there;
//   - Cancel: its sockets are closed at once and `done` never runs.
// `done` runs on the loop, never inside Start, at most once; afterwards,
// and after Cancel, the lookup is gone and its pointer must not be used.
//
// Thread safety: the loop's thread only.
#pragma once

#include <ares.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/event_loop.h"
#include "relay/rsync.h"

namespace tandrel {

class Lookup final : public Watcher {
 public:
  using Done = std::function<void(base::Result<std::vector<TargetAddress>>)>;

  static Lookup* Start(EventLoop* loop, const std::string& name, uint16_t port, Done done);

  void Cancel();

  void OnReady(int side, uint32_t events) override;
  void OnDeadline() override;

 private:
  Lookup(EventLoop* loop, std::string name, Done done);
  void Begin(uint16_t port);
  void Fail(const std::string& why);
  // Delivers the outcome if there is one, else arms the next time-out.
  void Settle();
  void Deliver();
  void Release();
  std::string StatusText(int status) const;

  static void OnAddrinfo(void* arg, int status, int timeouts, ares_addrinfo* res);
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable);
  static ares_socket_t OpenSocket(int domain, int type, int protocol, void* data);

  EventLoop* loop_;
  const std::string name_;
  Done done_;
  ares_channel channel_ = nullptr;
  int sockets_ = -1;  // epoll set of the channel's sockets, level-triggered
  std::chrono::steady_clock::time_point deadline_;
  int socket_errno_ = 0;  // why the resolver could not open a socket, if it could not
  std::optional<base::Result<std::vector<TargetAddress>>> outcome_;
};

}  // namespace tandrel
