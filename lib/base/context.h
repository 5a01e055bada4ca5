// A call context: cancellation, an optional deadline and outgoing call
// metadata, handed down from a command to the calls it makes.
//
// Contexts form a tree.  Cancelling a context ends it and every context
// derived from it; a derived context never ends its parent.  Background() is
// the root: it has no deadline and never ends.  Metadata travels with the
// context value; WithOutgoing() replaces it, it never merges.
//
// Thread safety: a Context is a cheap shared handle; all methods, and the
// cancel functions, may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct State;  // cancellation state, shared by a context and its values

  // The root context: no deadline, never ends, no metadata.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Empty while not Done(); then "context canceled" or "context deadline exceeded".
  std::string Err() const;
  // Blocks until Done() or `d` has passed.  Returns Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until Done(); returns at once if the context can never end.
  void Wait() const;
  // The earliest deadline on the way to the root, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `f` once when the context is cancelled (at once, on this thread, if
  // it already was).  Deadlines do not trigger callbacks; callers that need a
  // timer read Deadline().  Returns a handle for RemoveOnDone.
  uint64_t OnDone(std::function<void()> f) const;
  void RemoveOnDone(uint64_t handle) const;

  // Outgoing call metadata (empty unless set).
  const Metadata& Outgoing() const;
  // The same context with `md` as its outgoing metadata, replacing any.
  Context WithOutgoing(Metadata md) const;

 private:
  friend class ContextTest;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  Context(std::shared_ptr<State> s, std::shared_ptr<const Metadata> md)
      : state_(std::move(s)), md_(std::move(md)) {}

  std::shared_ptr<State> state_;  // null: never ends
  std::shared_ptr<const Metadata> md_;
};

// A context derived from `parent` and a function that cancels it.  Calling
// the function more than once is harmless.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// The same, and the context also ends at `deadline`.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);

}  // namespace base
