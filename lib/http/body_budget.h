// BodyBudget: a bound on the bytes of request bodies that a server holds at
// once, with a queue of the requests waiting for room.
//
// A request reserves the bytes its body may take before the body is read,
// and gives them back once the body is gone (the answer sent, or the
// connection closed).  A reservation that fits is granted at once, unless
// others already wait: then it waits too, so that a large body is not
// passed over for ever by small ones.  Waiters are granted strictly in the
// order they asked, each as soon as it fits.  A reservation larger than the
// whole capacity is granted only when nothing else is held, so that every
// reservation is granted in the end.  A reservation of 0 bytes never waits.
//
// Thread safety: none; a server uses it from its one I/O thread only.  The
// callback of a waiter runs inside the Release that makes room for it; it
// may call Reserve, Release and Cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace http {

class BodyBudget {
 public:
  using Ticket = uint64_t;

  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}

  // Grants `bytes` now and returns 0, or queues the request and returns its
  // ticket (never 0): `granted` is then called once the bytes are reserved
  // for it, unless the ticket is cancelled first.
  Ticket Reserve(size_t bytes, std::function<void()> granted);

  // Gives back `bytes` of a granted reservation (all of it or a part) and
  // grants the waiters that now fit.
  void Release(size_t bytes);

  // Withdraws a waiting request; a ticket already granted or unknown is
  // ignored (its bytes are then the caller's to Release).
  void Cancel(Ticket ticket);

  size_t held() const { return held_; }
  size_t waiting() const { return waiters_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Waiter {
    Ticket ticket;
    size_t bytes;
    std::function<void()> granted;
  };

  bool Fits(size_t bytes) const { return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_); }
  // Grants the waiters at the head of the queue that fit now.
  void Grant();

  const size_t capacity_;
  size_t held_ = 0;
  Ticket next_ticket_ = 1;
  std::deque<Waiter> waiters_;
  bool granting_ = false;  // inside Release's loop of callbacks
};

}  // namespace http
