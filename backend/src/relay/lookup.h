// Name lookups of the relay, run by c-ares on the sessions' event loops: no
// thread, no queue, and nothing of a lookup outlives its session for long.
//
// How names are resolved: as the C library's resolver would, from the
// system's files: /etc/hosts and DNS in the order that nsswitch.conf's
// "hosts:" line (or resolv.conf's "lookup") gives, with resolv.conf's name
// servers and options.  The name is looked up exactly as given: no search
// list, no HOSTALIASES, and no trailing dot added (names in /etc/hosts
// match only without one).
//
// A lookup ends in one of three ways:
//   - the answer: `done` gets the addresses in the resolver's order, or
//     "lookup NAME: TEXT" with the C library's text for the same outcome
//     ("Name or service not known", "Temporary failure in name
//     resolution", "Too many open files", ...);
//   - its deadline (kLookupDeadline after Start): `done` gets "lookup NAME:
//     Temporary failure in name resolution", as a name server that never
//     answers reads there;
//   - Cancel: `done` never runs.
// `done` runs on the loop, never inside Start, at most once; afterwards,
// and after Cancel, the lookup is gone and its pointer must not be used.
//
// Channels: a c-ares channel (its files read when it opens, its sockets,
// and about 73 KiB of its own) serves the lookups of one loop that start
// while it is open, up to kLookupsPerChannel of them and for at most
// kChannelLife; the next lookup opens a new one.  A channel closes as soon
// as none of its lookups waits any more, so an idle relay holds none.
// c-ares cannot cancel one query of a channel: a cancelled or expired
// lookup leaves its query behind (a few hundred bytes) until the channel
// closes, which is at most kChannelLife + kLookupDeadline after it opened.
//
// Thread safety: the loop's thread only.
#pragma once

#include <ares.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/event_loop.h"
#include "relay/rsync.h"

namespace tandrel {

class Channel;
struct Ticket;

class Lookup final : public Watcher {
 public:
  using Outcome = base::Result<std::vector<TargetAddress>>;
  using Done = std::function<void(Outcome)>;

  static constexpr size_t kLookupsPerChannel = 64;
  static constexpr std::chrono::seconds kChannelLife = kLookupDeadline;

  static Lookup* Start(EventLoop* loop, const std::string& name, uint16_t port, Done done);

  void Cancel();

  void OnReady(int side, uint32_t events) override;
  void OnDeadline() override;

 private:
  friend class Channel;
  Lookup(EventLoop* loop, std::string name, Done done);
  // The answer (or a failure); delivered on the lookup's next turn.
  void Answer(Outcome outcome);
  void Release();

  EventLoop* loop_;
  const std::string name_;
  Done done_;
  Channel* channel_ = nullptr;  // while the lookup waits
  Ticket* ticket_ = nullptr;    // while its query may still answer
  std::optional<Outcome> outcome_;
};

}  // namespace tandrel
