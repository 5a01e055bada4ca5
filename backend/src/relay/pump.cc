// The byte relay of a session once its handshake is over.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "relay/session.h"

namespace tandrel {
namespace {

// Most bytes one direction moves before the loop turns to other connections.
constexpr size_t kTurnBytes = 1 << 20;

}  // namespace

namespace {

// Below this much room in the receiving socket a step copies instead of
// splicing, so that a full receiver is found by a send that fails (which
// arms the edge that resumes the pump) and not by a splice that would leave
// bytes in the loop's pipe.
constexpr size_t kSpliceMin = 64 * 1024;

enum class Step { kMoved, kBlocked, kEnded, kFailed };

// Payload bytes that `fd`'s send queue can still take, estimated low: the
// buffer size counts the kernel's overhead as well, so half of what it
// leaves free.
size_t sendRoom(int fd) {
  int buf = 0;
  socklen_t len = sizeof buf;
  int queued = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, &len) < 0 || ::ioctl(fd, SIOCOUTQ, &queued) < 0) return 0;
  return buf > queued ? static_cast<size_t>(buf - queued) / 2 : 0;
}

// One copy through user space.  Bytes are peeked from `src`, sent to `dst`,
// and only the part that `dst` took is then removed from `src` (MSG_TRUNC
// discards without copying): what `dst` cannot take yet stays in the
// kernel's receive queue of `src`, and a slow receiver slows the sender
// through TCP's own window.
Step copyStep(Pump& p, char* scratch, size_t scratch_size, size_t* moved) {
  for (;;) {
    ssize_t n = ::recv(p.src, scratch, scratch_size, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Step::kEnded;  // end of stream, everything passed on
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Step::kBlocked;
      return Step::kFailed;
    }
    ssize_t sent;
    do {
      sent = ::send(p.dst, scratch, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno == EAGAIN ? Step::kBlocked : Step::kFailed;
    // Drops exactly the bytes sent; they are queued, so this cannot block.
    while (::recv(p.src, nullptr, static_cast<size_t>(sent), MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    *moved += static_cast<size_t>(sent);
    return sent < n ? Step::kBlocked : Step::kMoved;  // a short send: dst is full
  }
}

// Empties the loop's pipe into `scratch`, `left` bytes.
void drainPipe(int pipe_r, char* scratch, size_t scratch_size, size_t left, std::string* keep) {
  while (left > 0) {
    ssize_t n = ::read(pipe_r, scratch, std::min(left, scratch_size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (keep != nullptr) keep->append(scratch, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
}

// Moves up to `room` bytes from `src` to `dst` through the loop's pipe: the
// kernel passes the pages on without copying them.  Bytes that `dst` does
// not take after all (its room was estimated) are read out of the pipe into
// `pending`, which goes first on the next step; the pipe is left empty.
Step spliceStep(Pump& p, EventLoop& loop, size_t room, size_t* moved) {
  ssize_t in;
  do {
    in = ::splice(p.src, nullptr, loop.pipe_w(), nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (in < 0 && errno == EINTR);
  if (in == 0) return Step::kEnded;
  if (in < 0) return errno == EAGAIN ? Step::kBlocked : Step::kFailed;
  size_t left = static_cast<size_t>(in);
  while (left > 0) {
    ssize_t out = ::splice(loop.pipe_r(), nullptr, p.dst, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (out < 0 && errno == EINTR) continue;
    if (out < 0) {
      bool full = errno == EAGAIN;
      drainPipe(loop.pipe_r(), loop.scratch(), EventLoop::kScratch, left, full ? &p.pending : nullptr);
      p.pending_sent = 0;
      return full ? Step::kBlocked : Step::kFailed;
    }
    left -= static_cast<size_t>(out);
    *moved += static_cast<size_t>(out);
  }
  return Step::kMoved;
}

}  // namespace

// Large transfers are spliced: no copy through user space, half the relay's
// CPU per byte (bench/rsync).  Small ones, and those into a nearly full
// receiver, are copied.  Either way no bytes wait in the relay between steps
// except the few that a splice could not place.
Progress pump(Pump& p, EventLoop& loop) {
  while (p.pending_sent < p.pending.size()) {
    ssize_t n = ::send(p.dst, p.pending.data() + p.pending_sent, p.pending.size() - p.pending_sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::kBlocked;
      return Progress::kFailed;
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
    size_t room = loop.pipe_r() >= 0 ? std::min(sendRoom(p.dst), loop.pipe_size()) : 0;
    Step step = room >= kSpliceMin ? spliceStep(p, loop, room, &moved)
                                   : copyStep(p, loop.scratch(), EventLoop::kScratch, &moved);
    if (step == Step::kBlocked) return Progress::kBlocked;
    if (step == Step::kEnded) return Progress::kEnded;
    if (step == Step::kFailed) return Progress::kFailed;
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
  Progress progress = pump(p, *loop_);
  switch (progress) {
    case Progress::kBlocked:
      return;
    case Progress::kYield:
      loop_->Again(this, &p == &to_target_ ? kClientSide : kTargetSide);
      return;
    case Progress::kEnded:
    case Progress::kFailed:
      p.ended = true;
      if (&p == &to_client_) {
        // The target's stream has ended with every byte of it handed to
        // the client's socket: the client reads them all before its end
        // of stream.  After a failure there is nothing more to hand over.
        if (progress == Progress::kEnded) {
          CloseGracefully();
        } else {
          End();
        }
      } else {
        // The client's stream has ended: pass the end on so that the target
        // can finish and close, which ends the relay.
        client_ended_ = progress == Progress::kEnded;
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
