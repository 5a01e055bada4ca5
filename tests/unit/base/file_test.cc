// Whole-file writes that replace atomically, children whose output is kept
// in memory, and lock files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/capture.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "support/test_support.h"

namespace base {
namespace {

using sdk_test::TempDir;

// Counts the direct entries of the directory without descending, so a temporary file left beside
// the target shows up as one too many.
size_t Entries(const TempDir& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  return n;
}

TEST(WriteFileAtomically, ReplacesWithModeAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  ASSERT_TRUE(WriteFileAtomically(path, "one", 0600));
  // Differs from the first write in both length and mode, so the checks below can tell which call
  // the content and the permissions came from.
  ASSERT_TRUE(WriteFileAtomically(path, std::string(300000, 'x'), 0640));
  EXPECT_EQ(ReadFile(path)->size(), 300000u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(dir), 1u);

  // Missing parent directories are not created: the write fails, and its error names the path.
  auto missing = WriteFileAtomically(dir.path() + "/no/such/dir/f", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/no/such/dir/"), std::string::npos) << missing.error().text();
  // A directory where the file should be: the rename fails, no leftover.
  ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0700), 0);
  // Keeps d non-empty, so that not even an rmdir could clear the way for the file.
  ASSERT_EQ(::mkdir((dir.path() + "/d/sub").c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomically(dir.path() + "/d", "x", 0600));
  // The two are f and d; d/sub lies one level down and is not counted.
  EXPECT_EQ(Entries(dir), 2u);
}

TEST(RunCaptured, KeepsOutputAndStatus) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "printf out; printf err >&2; exit 3"};
  auto r = RunCaptured(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(ExitStatus(r->status), 3);

  // A child that leaves a process behind holding its output does not keep
  // the caller waiting.
  cmd.args = {"-c", "sleep 5 & printf started"};
  const auto t0 = std::chrono::steady_clock::now();
  r = RunCaptured(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "started");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(ExitStatus(r->status), 0);

  cmd.program = "/no/such/program";
  r = RunCaptured(cmd);
  // RunCaptured yields a result even when the program cannot start. The failure sits in r->status,
  // which has no exit code for ExitStatus to read.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->status);
  EXPECT_EQ(ExitStatus(r->status), std::nullopt);
  EXPECT_EQ(ExitStatus(Fail("signal: killed")), std::nullopt);
}

TEST(FileLock, ExcludesOtherHolders) {
  TempDir dir;
  const std::string path = dir.path() + "/lock";
  auto first = FileLock::Exclusive(path);
  ASSERT_TRUE(first);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    // Blocks in this thread until the first holder lets go, so taken stays false during the sleep
    // below.
    auto second = FileLock::Exclusive(path);
    EXPECT_TRUE(second);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken);
  { FileLock gone = std::move(*first); }
  // The lock was moved into gone and released at the end of its scope; were it still held, this
  // join would hang.
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(FileLock::Exclusive(dir.path() + "/no/such/lock"));
}

}  // namespace
}  // namespace base
