// One connection of the relay, from its greeting to its close, driven by the
// event loop that it belongs to.  handshake.cc plays the daemon's opening
// (the steps and log lines of handleConnection in rsync.h); pump.cc relays
// the bytes afterwards.
//
// A connection that waits in its handshake holds its sockets, this record
// and the bytes of the line it is reading (allocated as they arrive, at most
// kMaxHandshakeLine per side), and while its target's name is looked up, the
// lookup's channel and sockets; it has no thread and no buffer of fixed size.
// A relayed connection holds its two sockets and this record: the bytes that
// the receiving side cannot take yet stay in the kernel's queue of the
// sending side (pump.cc; only the rare bytes that a splice moved but the
// receiver then refused wait in the record's pending text).
//
// Thread safety: Start may be called from any thread; everything else runs
// on the session's loop.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/event_loop.h"
#include "relay/own_endpoints.h"
#include "relay/rsync.h"

namespace tandrel {

// One direction of a relayed connection: first `pending` (bytes that the
// handshake holds for `dst`), then everything that arrives on `src`.
struct Pump {
  int src = -1;
  int dst = -1;
  std::string pending;
  size_t pending_sent = 0;
  bool ended = false;
};

enum class Progress {
  kBlocked,  // waits for a socket to become ready
  kYield,    // moved its share; more may be ready
  kEnded,    // `src`'s end of stream reached, everything before it passed on
  kFailed,   // a read or a write failed
};

// Moves what the sockets allow without blocking, with the scratch buffer
// and the pipe of `loop`, which it leaves empty.
Progress pump(Pump& p, EventLoop& loop);

// "connect ADDR: TEXT" for a failed connection to `a`.
std::string connectError(const TargetAddress& a, int err);

class Lookup;

class Session final : public Watcher {
 public:
  // Serves `client` (a connected TCP socket; ownership passes) on one of the
  // loops.  `resolve`, when set, gives the target's addresses instead of a
  // lookup.  `on_end`, if set, runs on the loop once the handshake is over:
  // failed, or relaying.
  static void Start(int client, TargetResolver resolve, std::function<void()> on_end);

  void OnReady(int side, uint32_t events) override;
  void OnDeadline() override;

 private:
  enum class State {
    kVersion,        // reading the client version line
    kModule,         // reading the module line
    kAuth,           // challenge sent, reading the authentication line
    kLookingUp,      // lookup_ resolves the target name
    kConnecting,     // a non-blocking connect to addrs_[next_addr_ - 1]
    kTargetVersion,  // reading the target version line
    kRelaying,
    kClosing,        // target closed; the client's end waits for its close
    kClosed,
  };
  static constexpr int kClientSide = 0;
  static constexpr int kTargetSide = 1;

  Session(EventLoop* loop, int client, TargetResolver resolve, std::function<void()> on_end);

  // handshake.cc
  void Begin();
  void ReadClient();
  void Dial();
  bool ClientGone(uint32_t events);
  void OnResolved(base::Result<std::vector<TargetAddress>> addrs);
  void TryNextAddress();
  void OnConnectDone();
  void TargetReady();
  void ReadTarget();
  void ConnectFailed(const std::string& why);
  void HandshakeOver();
  void End();
  void CloseTarget();
  void CloseGracefully();
  void OnClosingReady();

  // pump.cc
  void StartRelay();
  void OnRelayReady(int side, uint32_t events);
  void Step(Pump& p);

  EventLoop* loop_;
  int client_;
  int target_ = -1;
  State state_ = State::kVersion;
  TargetResolver resolve_;
  std::function<void()> on_end_;
  Endpoint target_end_;  // the target connection's local end, while recorded
  Lookup* lookup_ = nullptr;  // while kLookingUp
  bool client_ended_ = false;  // the client's end of stream has been read
  bool client_shut_ = false;   // the client connection's sending side is shut

  // Handshake only; released when relaying starts.
  std::string client_held_;  // bytes read beyond the last client line
  std::string target_held_;  // bytes read beyond the target's version line
  std::string client_out_;   // written to the client, not yet taken
  std::string target_out_;   // written to the target, not yet taken
  std::string version_;      // the client version line, line feed included
  std::string module_;       // the module name
  std::string name_;         // the target name
  std::vector<TargetAddress> addrs_;
  size_t next_addr_ = 0;
  std::string first_error_;  // of the addresses tried
  std::chrono::steady_clock::time_point connect_by_;  // the connect deadline
  std::string target_text_;  // the connected target's address, for errors

  Pump to_target_;
  Pump to_client_;
};

}  // namespace tandrel
