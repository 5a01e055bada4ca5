// What the user types: the client's own flags before the command word, and
// durations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/duration.h"
#include "client/session.h"

namespace client {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, GlobalsComeBeforeTheCommandWord) {
  // Parsing stops at the first argument that is not one of the client's own flags, and everything
  // from there on goes into rest unchanged. That holds for "--help" too. When "-d" is repeated the
  // last value wins, so "a" then "b" gives "b".
  struct Case {
    Args argv;
    std::string device;
    bool share;
    Args rest;
  };
  const Case cases[] = {
      {{"status", "x"}, "", true, {"status", "x"}},
      {{"-d", "lab", "status", "x"}, "lab", true, {"status", "x"}},
      {{"--device", "lab", "--no-share", "status"}, "lab", false, {"status"}},
      {{"--device=lab", "status"}, "lab", true, {"status"}},
      {{"-dlab", "status"}, "lab", true, {"status"}},
      {{"-d=lab", "status"}, "lab", true, {"status"}},
      {{"--no-share", "-d", "a", "-d", "b", "x"}, "b", false, {"x"}},
      // After the command word they belong to the command.
      {{"status", "-d", "lab"}, "", true, {"status", "-d", "lab"}},
      {{"--help"}, "", true, {"--help"}},
      {{}, "", true, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseGlobals(c.argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first.device, c.device);
    EXPECT_EQ(p->first.share, c.share);
    EXPECT_EQ(p->second, c.rest);
  }
  // A device flag needs a value: a missing one and an empty one are both refused.
  EXPECT_FALSE(ParseGlobals({"-d"}));
  EXPECT_FALSE(ParseGlobals({"--device="}));
}

TEST(CommandLine, Durations) {
  struct Case {
    std::string text;
    long long ms;  // -1: refused
  };
  // A number without a unit means seconds, so "90" is 90000 ms, and fractions are allowed: "1.5m"
  // is 1.5 times 60000, also 90000.
  const Case cases[] = {{"10m", 600000}, {"90", 90000}, {"30s", 30000}, {"1.5m", 90000}, {"2h", 7200000},
                        {"0", 0},        {"0.25s", 250}, {"", -1},       {"m", -1},       {"-1s", -1},
                        {"1d", -1},      {"1.2.3", -1},  {"1 m", -1},    {"1e3", -1}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text, "--timeout");
    // Zero is a valid duration, so only a negative ms marks a refused text.
    if (c.ms < 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

}  // namespace
}  // namespace client
