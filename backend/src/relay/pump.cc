// The byte relay of a session once its handshake is over.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "relay/session.h"

namespace tandrel {
namespace {

// Most bytes one direction moves before the loop turns to other connections.
constexpr size_t kTurnBytes = 1 << 20;

}  // namespace

// Bytes are peeked from `src`, sent to `dst`, and only the part that `dst`
// took is then removed from `src` (MSG_TRUNC discards without copying).  What
// `dst` cannot take yet stays in the kernel's receive queue of `src`, so a
// connection holds no data buffer of its own and a slow receiver slows the
// sender through TCP's own window.
Progress pump(Pump& p, char* scratch, size_t scratch_size) {
  while (p.pending_sent < p.pending.size()) {
    ssize_t n = ::send(p.dst, p.pending.data() + p.pending_sent, p.pending.size() - p.pending_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kEnded;
    }
    p.pending_sent += static_cast<size_t>(n);
  }
  if (!p.pending.empty()) {
    std::string().swap(p.pending);
    p.pending_sent = 0;
  }
  size_t moved = 0;
  for (;;) {
    if (moved >= kTurnBytes) return Progress::kYield;
    ssize_t n = ::recv(p.src, scratch, scratch_size, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Progress::kEnded;  // end of stream, everything passed on
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kEnded;
    }
    ssize_t sent = ::send(p.dst, scratch, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kEnded;
    }
    // Drops exactly the bytes sent; they are queued, so this cannot block.
    while (::recv(p.src, nullptr, static_cast<size_t>(sent), MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    moved += static_cast<size_t>(sent);
    if (sent < n) return Progress::kBlocked;  // dst is full; its writability resumes us
  }
}

void Session::StartRelay() {
  state_ = State::kRelaying;
  // What the handshake wrote but a socket has not taken yet goes first, then
  // what it read beyond its last line.
  to_target_.src = client_;
  to_target_.dst = target_;
  to_target_.pending = std::move(target_out_);
  to_target_.pending += client_held_;
  to_client_.src = target_;
  to_client_.dst = client_;
  to_client_.pending = std::move(client_out_);
  to_client_.pending += target_held_;
  std::string().swap(client_held_);
  std::string().swap(target_held_);
  std::string().swap(version_);
  std::string().swap(module_);
  std::string().swap(name_);
  HandshakeOver();
  // Both sockets were watched edge-triggered during the handshake and their
  // readiness since then was not acted on: step both directions now.
  Step(to_target_);
  if (state_ == State::kRelaying) Step(to_client_);
}

void Session::Step(Pump& p) {
  if (state_ != State::kRelaying || p.ended) return;
  switch (pump(p, loop_->scratch(), EventLoop::kScratch)) {
    case Progress::kBlocked:
      return;
    case Progress::kYield:
      loop_->Again(this, &p == &to_target_ ? kClientSide : kTargetSide);
      return;
    case Progress::kEnded:
      p.ended = true;
      if (&p == &to_client_) {
        End();
      } else {
        // The client's stream has ended: pass the end on so that the target
        // can finish and close, which ends the relay.
        ::shutdown(target_, SHUT_WR);
      }
      return;
  }
}

void Session::OnRelayReady(int side, uint32_t events) {
  Pump& in = side == kClientSide ? to_target_ : to_client_;  // reads this socket
  Pump& out = side == kClientSide ? to_client_ : to_target_;  // writes this socket
  if (events == 0 || (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) Step(in);
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Step(out);
}

}  // namespace tandrel
