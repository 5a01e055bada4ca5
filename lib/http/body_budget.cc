#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace http {

BodyBudget::Ticket BodyBudget::Reserve(size_t bytes, std::function<void()> granted) {
  if (bytes == 0) return 0;
  if (waiters_.empty() && Fits(bytes)) {
    held_ += bytes;
    return 0;
  }
  const Ticket ticket = next_ticket_++;
  waiters_.push_back(Waiter{ticket, bytes, std::move(granted)});
  return ticket;
}

void BodyBudget::Release(size_t bytes) {
  held_ -= std::min(bytes, held_);
  Grant();
}

void BodyBudget::Cancel(Ticket ticket) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiters_.end()) return;
  waiters_.erase(it);
  Grant();  // the head may have been what held the others back
}

void BodyBudget::Grant() {
  if (granting_) return;  // the loop below, further up the stack, goes on with the room made
  granting_ = true;
  while (!waiters_.empty() && Fits(waiters_.front().bytes)) {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    held_ += w.bytes;
    w.granted();
  }
  granting_ = false;
}

}  // namespace http
