// The bound on bodies held at once: what fits is granted, what does not
// waits its turn in order, and every reservation is granted in the end.
#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

TEST(BodyBudget, WaitersAreGrantedInOrderAsRoomIsMade) {
  BodyBudget budget(100);
  std::vector<std::string> granted;
  auto note = [&](std::string what) { return [&granted, what] { granted.push_back(what); }; };

  EXPECT_EQ(budget.Reserve(60, note("a")), 0u);  // fits: at once, no callback
  EXPECT_EQ(budget.Reserve(0, note("empty")), 0u);  // no body never waits
  const auto big = budget.Reserve(70, note("big"));
  EXPECT_NE(big, 0u);
  // Would fit, but the big one asked first: it waits behind it.
  EXPECT_NE(budget.Reserve(30, note("small")), 0u);
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_EQ(budget.waiting(), 2u);
  EXPECT_TRUE(granted.empty());

  budget.Release(60);
  EXPECT_EQ(granted, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(budget.held(), 100u);
  budget.Release(100);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudget, CancellingTheHeadLetsTheOthersThrough) {
  BodyBudget budget(100);
  std::vector<std::string> granted;
  ASSERT_EQ(budget.Reserve(50, [] {}), 0u);
  const auto head = budget.Reserve(80, [&] { granted.push_back("head"); });
  budget.Reserve(40, [&] { granted.push_back("next"); });
  budget.Reserve(20, [&] { granted.push_back("last"); });
  EXPECT_TRUE(granted.empty());
  budget.Cancel(head);
  EXPECT_EQ(granted, (std::vector<std::string>{"next"}));  // 50 + 40; 20 more would not fit
  budget.Cancel(head);  // twice, or a granted ticket: ignored
  EXPECT_EQ(budget.held(), 90u);
  budget.Release(10);  // a part of a reservation
  EXPECT_EQ(granted, (std::vector<std::string>{"next", "last"}));
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(BodyBudget, MoreThanTheCapacityIsGrantedAlone) {
  BodyBudget budget(100);
  bool huge = false, after = false;
  ASSERT_EQ(budget.Reserve(1, [] {}), 0u);
  budget.Reserve(250, [&] { huge = true; });
  budget.Reserve(1, [&] { after = true; });
  EXPECT_FALSE(huge);
  budget.Release(1);
  EXPECT_TRUE(huge);
  EXPECT_FALSE(after) << "granted beside a reservation past the capacity";
  budget.Release(250);
  EXPECT_TRUE(after);
}

TEST(BodyBudget, ACallbackMayReleaseAndReserveAgain) {
  // A granted request that is answered at once (its callback releases)
  // makes room for the next within the same Release.
  BodyBudget budget(10);
  std::vector<int> order;
  ASSERT_EQ(budget.Reserve(10, [] {}), 0u);
  budget.Reserve(10, [&] {
    order.push_back(1);
    budget.Release(10);
    // Asks again while the third still waits: queued behind it.
    EXPECT_NE(budget.Reserve(5, [&] { order.push_back(4); }), 0u);
  });
  budget.Reserve(8, [&] { order.push_back(3); });
  budget.Release(10);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_EQ(budget.held(), 8u);
  budget.Release(8);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(budget.held(), 5u);
}

}  // namespace
}  // namespace http
