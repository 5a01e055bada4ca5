/*
 * Runs real shell children through Start and checks how their end is reported. Wait returns a
 * Status that is an error for a non-zero exit or a signal, and the error's text tells which.
 * ExitStatus turns such a text back into a number.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/process.h"

namespace base {
namespace {

// Fills Command by position, so the order of its fields matters here; the three streams are all
// Null.
Command Sh(const std::string& script) {
  return Command{"sh", {"-c", script}, {}, {}, Stream::Null(), Stream::Null(), Stream::Null()};
}

TEST(Start, WaitReportsTheEnd) {
  auto child = Start(Sh("sleep 0.1; exit 3"));
  ASSERT_TRUE(child) << child.error().text();
  // The script's 0.1 s sleep keeps the child alive for this check.
  EXPECT_TRUE(child->running());
  auto st = child->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 3");
  EXPECT_FALSE(child->running());
}

TEST(Start, SignalAndWait) {
  auto child = Start(Sh("sleep 100"));
  ASSERT_TRUE(child);
  child->Signal(SIGTERM);
  auto st = child->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: terminated");
}

TEST(Start, UnwaitedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = Start(Sh("sleep 100"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  // A child killed but not yet reaped would have made waitpid return its pid instead.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Start, MissingProgramFailsAsRunDoes) {
  auto child = Start(Command{"no-such-program-xyz", {}, {}, {}, {}, {}, {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

// A code needs a whole number after "exit status ": 23 is read, while "2x" and an empty tail give
// nullopt.
TEST(ExitStatus, ReadsRunResults) {
  struct Case {
    Status in;
    std::optional<int> want;
  } cases[] = {
      {OK(), 0},
      {Fail("exit status 23"), 23},
      {Fail("exit status 255"), 255},
      {Fail("signal: interrupt"), std::nullopt},
      {Fail("exit status "), std::nullopt},
      {Fail("exit status 2x"), std::nullopt},
      {Fail("exec: \"rsync\": executable file not found in $PATH"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatus(c.in), c.want) << (c.in ? "ok" : c.in.error().text());
}

}  // namespace
}  // namespace base
