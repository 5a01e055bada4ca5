// The follower's bytes, driven by scripted records and a wait that never
// sleeps.
#include "packages/follower.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {
namespace {

namespace sys = cloud::quorrel::apis::sys;

// Checks the exact bytes StatusLine builds and FollowStatus writes. Record and Downloading make
// the input messages. The first test compares single lines; the others hand a script of Pass
// values to Follow, which runs FollowStatus with lambdas for the wait, the query and the output
// and returns what they saw as an Outcome. The wait lambda moves a pass from the script to a
// second queue and the query lambda takes it from there, so a query must come only after a wait
// that returned false.
AppInfo Record(int status) {
  AppInfo info;
  info.set_appid("some.app");
  // The cast admits numbers that have no enumerator, such as the 9 used below.
  info.set_status(static_cast<sys::AppStatus>(status));
  return info;
}

AppInfo Downloading(uint64_t current, uint64_t total) {
  AppInfo info = Record(sys::Downloading);
  // Touching the submessage makes it present even for 0 of 0, which prints "-- (0/0)"; a plain
  // Record has no progress and prints the status name alone.
  info.mutable_download_progress()->set_current(current);
  info.mutable_download_progress()->set_total(total);
  return info;
}

TEST(StatusLineTest, Forms) {
  struct Case {
    const char* what;
    std::string_view frame;
    AppInfo info;
    std::string want;
  };
  // Expected lines begin with the erase-line sequence and a carriage return, so each one replaces
  // the last on the terminal. The figure is a percentage with two decimals: 512 of 2048 gives
  // 25.00, 2 of 3 gives 66.67. A total of 0 prints "--" in its place.
  const Case cases[] = {
      {"quarter", "|", Downloading(512, 2048), "\x1b[2K\r| Downloading: 25.00 (512/2048)"},
      {"rounds to two decimals", "/", Downloading(1, 3), "\x1b[2K\r/ Downloading: 33.33 (1/3)"},
      {"rounds up", "-", Downloading(2, 3), "\x1b[2K\r- Downloading: 66.67 (2/3)"},
      {"done", "\\", Downloading(7, 7), "\x1b[2K\r\\ Downloading: 100.00 (7/7)"},
      {"counters are unsigned 64-bit", "|",
       Downloading(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()),
       "\x1b[2K\r| Downloading: 100.00 (18446744073709551615/18446744073709551615)"},
      {"size not known yet", "|", Downloading(0, 0), "\x1b[2K\r| Downloading: -- (0/0)"},
      {"bytes but no size", "|", Downloading(4096, 0), "\x1b[2K\r| Downloading: -- (4096/0)"},
      {"downloading without progress", "/", Record(sys::Downloading), "\x1b[2K\r/ Downloading"},
      {"not installed", "|", Record(sys::NotInstalled), "\x1b[2K\r| NotInstalled"},
      {"paused", "|", Record(sys::Paused), "\x1b[2K\r| Paused"},
      {"installing", "-", Record(sys::Installing), "\x1b[2K\r- Installing"},
      {"installed", "|", Record(sys::Installed), "\x1b[2K\r| Installed"},
      {"failed", "|", Record(sys::Failed), "\x1b[2K\r| Failed"},
      {"number without a name", "|", Record(9), "\x1b[2K\r| "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(c.frame, c.info), c.want) << c.what;
  }
  // Progress on another status is not shown.
  AppInfo installing = Downloading(1, 2);
  // Only the status changes. The counters 1 and 2 stay in the message, so the status alone must
  // suppress them.
  installing.set_status(sys::Installing);
  EXPECT_EQ(StatusLine("|", installing), "\x1b[2K\r| Installing");
}

// One pass of a scripted run: the wait's answer and, when it lets the pass
// go on, the query's answer.
struct Pass {
  bool ended = false;
  // Read only when `ended` is false, because an ended pass never reaches the query.
  std::optional<AppInfo> record;  // unset: the query fails
};

struct Outcome {
  std::vector<std::string> writes;
  int waits = 0;
  int queries = 0;
};

Outcome Follow(std::deque<Pass> script) {
  Outcome run;
  // Passes the wait has let through and the query has not yet answered.
  std::deque<Pass> queries;
  FollowStatus(
      [&] {
        ++run.waits;
        if (script.empty()) ADD_FAILURE() << "waited beyond the script";
        // Ends the run after the failure above is recorded; otherwise front() would be called on
        // an empty deque.
        if (script.empty()) return true;
        Pass p = script.front();
        script.pop_front();
        if (p.ended) return true;
        queries.push_back(std::move(p));
        return false;
      },
      [&]() -> base::Result<AppInfo> {
        ++run.queries;
        Pass p = queries.front();
        queries.pop_front();
        if (!p.record) return base::Fail("don't find app info.");
        return *p.record;
      },
      [&](std::string_view s) { run.writes.emplace_back(s); });
  // Passes left over mean the follower stopped before the script expected it to.
  EXPECT_TRUE(script.empty()) << "the follower left early";
  return run;
}

Pass Rec(AppInfo info) { return {false, std::move(info)}; }
const Pass kEnded{true, std::nullopt};
const Pass kQueryFails{false, std::nullopt};

TEST(FollowStatusTest, EndedBeforeTheFirstPass) {
  Outcome run = Follow({kEnded});
  EXPECT_EQ(run.queries, 0);
  EXPECT_EQ(run.writes, (std::vector<std::string>{"\x1b[2K\r"}));
}

TEST(FollowStatusTest, FirstQueryFailsLeavesWithOnlyTheClearing) {
  Outcome run = Follow({kQueryFails});
  EXPECT_EQ(run.waits, 1);
  EXPECT_EQ(run.queries, 1);
  EXPECT_EQ(run.writes, (std::vector<std::string>{"\x1b[2K\r"}));
}

TEST(FollowStatusTest, FiveInstallingThenFailed) {
  // Six passes and no kEnded: Failed must end the run by itself, since a seventh wait would be
  // reported as beyond the script. The four frames wrap, so the fifth line shows "|" again and
  // Failed gets "/".
  std::deque<Pass> script(5, Rec(Record(sys::Installing)));
  script.push_back(Rec(Record(sys::Failed)));
  Outcome run = Follow(script);
  EXPECT_EQ(run.writes, (std::vector<std::string>{
                            "\x1b[2K\r| Installing",
                            "\x1b[2K\r/ Installing",
                            "\x1b[2K\r- Installing",
                            "\x1b[2K\r\\ Installing",
                            "\x1b[2K\r| Installing",
                            "\x1b[2K\r/ Failed",
                            "\x1b[2K\r",
                        }));
}

TEST(FollowStatusTest, PausedEndsAtOnce) {
  Outcome run = Follow({Rec(Downloading(1, 4)), Rec(Record(sys::Paused))});
  EXPECT_EQ(run.writes, (std::vector<std::string>{
                            "\x1b[2K\r| Downloading: 25.00 (1/4)",
                            "\x1b[2K\r/ Paused",
                            "\x1b[2K\r",
                        }));
}

TEST(FollowStatusTest, DownloadThenInstalledKeepsPollingUntilTheContextEnds) {
  // Neither Installed nor the unnamed status 9 stops the polling. Seven waits give six queries, as
  // the last wait ends the run.
  Outcome run = Follow({Rec(Downloading(512, 2048)), Rec(Downloading(2048, 2048)), Rec(Record(sys::Installing)),
                    Rec(Record(sys::Installed)), Rec(Record(9)), Rec(Record(sys::Installed)), kEnded});
  EXPECT_EQ(run.queries, 6);
  EXPECT_EQ(run.writes, (std::vector<std::string>{
                            "\x1b[2K\r| Downloading: 25.00 (512/2048)",
                            "\x1b[2K\r/ Downloading: 100.00 (2048/2048)",
                            "\x1b[2K\r- Installing",
                            "\x1b[2K\r\\ Installed",
                            "\x1b[2K\r| ",
                            "\x1b[2K\r/ Installed",
                            "\x1b[2K\r",
                        }));
}

TEST(FollowStatusTest, QueryFailingLaterLeavesQuietly) {
  Outcome run = Follow({Rec(Record(sys::NotInstalled)), kQueryFails});
  EXPECT_EQ(run.writes, (std::vector<std::string>{"\x1b[2K\r| NotInstalled", "\x1b[2K\r"}));
}

}  // namespace
}  // namespace tandrel
