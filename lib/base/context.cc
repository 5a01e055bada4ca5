/*
 * Keeps cancellation in a State that copies of a context share, and links a derived State to its
 * parent's by a callback in the parent's map. Cancelling sets the flag, wakes the waiters and runs
 * the callbacks, which is how it reaches derived contexts. Deadlines are copied down at derivation
 * and compared with the clock when asked, so passing one starts no callback. A null State stands
 * for a context that never ends.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;  // own or inherited, the earliest
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::shared_ptr<State> parent;
  uint64_t parent_handle = 0;

  // The first call takes the callbacks out under the lock and runs them after releasing it, so a
  // callback may use this State again without deadlock. Later calls find the flag set and return.
  void Cancel() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
  }

  bool DoneLocked() const {
    return cancelled || (deadline && Clock::now() >= *deadline);
  }
};

namespace {
const std::shared_ptr<const Metadata>& EmptyMetadata() {
  static const auto* md = new std::shared_ptr<const Metadata>(std::make_shared<Metadata>());
  return *md;
}
}  // namespace

Context Context::Background() { return Context(nullptr, EmptyMetadata()); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->DoneLocked();
}

std::string Context::Err() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->mu);
  // A context both cancelled and past its deadline reports the cancellation.
  if (state_->cancelled) return "context canceled";
  if (state_->deadline && Clock::now() >= *state_->deadline) return "context deadline exceeded";
  return {};
}

bool Context::WaitFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  auto limit = until;
  // The earlier limit wins: with d of 10 s and a deadline 3 s away, the wait times out after 3 s
  // and the result is true.
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return state_->cancelled; });
  return state_->DoneLocked();
}

void Context::Wait() const {
  if (!state_) {
    // Never ends: block for good, as a waiter on a background context would.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

uint64_t Context::OnDone(std::function<void()> f) const {
  if (!state_) return 0;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->cancelled) {
    // The lock is released first because f may use this context; handle 0 means that nothing was
    // registered.
    lock.unlock();
    f();
    return 0;
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(f));
  return id;
}

void Context::RemoveOnDone(uint64_t handle) const {
  if (!state_ || handle == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  // Once Cancel has swapped the map out this erases nothing, and the callback may still be about
  // to run.
  state_->callbacks.erase(handle);
}

const Metadata& Context::Outgoing() const { return *md_; }

Context Context::WithOutgoing(Metadata md) const {
  return Context(state_, std::make_shared<const Metadata>(std::move(md)));
}

namespace {

std::pair<Context, std::function<void()>> Derive(const Context& parent,
                                                  std::shared_ptr<Context::State> parent_state,
                                                  std::optional<Clock::time_point> deadline,
                                                  std::shared_ptr<const Metadata> md,
                                                  auto make) {
  auto st = std::make_shared<Context::State>();
  st->deadline = deadline;
  if (parent_state) {
    std::lock_guard<std::mutex> lock(parent_state->mu);
    // The earlier deadline wins: a parent ending in 5 s cuts a child's 8 s down to 5 s.
    if (parent_state->deadline && (!st->deadline || *parent_state->deadline < *st->deadline)) {
      st->deadline = parent_state->deadline;
    }
  }
  std::weak_ptr<Context::State> weak = st;
  if (parent_state) {
    st->parent = parent_state;
    // A parent already cancelled runs the callback here, so the new context starts out cancelled
    // and parent_handle stays 0. The weak pointer keeps the parent's map from holding the derived
    // State alive.
    st->parent_handle = parent.OnDone([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  std::function<void()> cancel = [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->Cancel();
    // Cancel has released the derived State's lock by now, so the parent's is taken alone. Erasing
    // the entry keeps a long-lived parent from collecting callbacks of cancelled children.
    if (s->parent && s->parent_handle) {
      std::lock_guard<std::mutex> lock(s->parent->mu);
      s->parent->callbacks.erase(s->parent_handle);
    }
  };
  return {make(st, md), cancel};
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return Derive(parent, parent.state_, std::nullopt, parent.md_,
                [](auto st, auto md) { return Context(std::move(st), std::move(md)); });
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, parent.state_, deadline, parent.md_,
                [](auto st, auto md) { return Context(std::move(st), std::move(md)); });
}

}  // namespace base
