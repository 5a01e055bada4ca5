// Name lookups on an event loop: an answer from /etc/hosts arrives on a
// later turn, never inside Start, and a cancelled lookup never answers.
#include "relay/lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// Runs Lookup on a loop from LoopPool and checks when its callback fires. Work enters the loop
// through Post and results come back through promises, mostly with a bounded wait so that a
// missing answer fails the test instead of hanging it. The flags are plain bools, which relies on
// tasks and callbacks running on the loop's thread.
constexpr auto kWait = std::chrono::seconds(10);

EventLoop* aLoop() {
  auto loop = LoopPool::Get().Next();
  EXPECT_TRUE(loop.has_value());
  return *loop;
}

std::string addressOf(const TargetAddress& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

TEST(Lookup, AnswersFromTheHostsFileOnALaterTurn) {
  EventLoop* loop = aLoop();
  // Shared with the callback, which may still run after a timed-out wait has ended the test body.
  auto outcome = std::make_shared<std::promise<base::Result<std::vector<TargetAddress>>>>();
  auto inside_start = std::make_shared<bool>(false);
  loop->Post([loop, outcome, inside_start] {
    *inside_start = true;
    Lookup::Start(loop, "localhost", 873, [outcome, inside_start](base::Result<std::vector<TargetAddress>> r) {
      // The flag is true only while Start is on the stack, so a direct call from there is caught.
      EXPECT_FALSE(*inside_start) << "answered inside Start";
      outcome->set_value(std::move(r));
    });
    *inside_start = false;
  });
  auto got = outcome->get_future();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  auto addrs = got.get();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().text();
  std::vector<std::string> texts;
  for (const auto& a : *addrs) {
    texts.push_back(addressOf(a));
    // The port sits at the same offset in IPv4 and IPv6 socket addresses, so this cast serves
    // both.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_port), 873);
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end()) << ::testing::PrintToString(texts);
}

TEST(Lookup, CancelledLookupNeverAnswers) {
  EventLoop* loop = aLoop();
  auto answered = std::make_shared<bool>(false);
  std::promise<void> cancelled, later;
  loop->Post([loop, answered, &cancelled] {
    Lookup* l = Lookup::Start(loop, "localhost", 873, [answered](auto) { *answered = true; });
    // Cancelled in the same task as Start, before the loop can reach a later turn.
    l->Cancel();
    cancelled.set_value();
  });
  ASSERT_EQ(cancelled.get_future().wait_for(kWait), std::future_status::ready);
  // Two more rounds of the loop: the turn that would have answered is past.
  for (int i = 0; i < 2; ++i) {
    std::promise<void> round;
    loop->Post([&round] { round.set_value(); });
    ASSERT_EQ(round.get_future().wait_for(kWait), std::future_status::ready);
  }
  std::promise<bool> seen;
  // Read on the loop, so that the flag is not touched from two threads.
  loop->Post([answered, &seen] { seen.set_value(*answered); });
  EXPECT_FALSE(seen.get_future().get());
}

}  // namespace
}  // namespace tandrel
