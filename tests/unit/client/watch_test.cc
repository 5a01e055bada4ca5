/*
 * Runs a watcher on a real temporary tree and checks which paths it reports, relative to the root
 * and in sorted order. The fixture builds the tree first and a test opens the watch afterwards, so
 * the setup itself is never reported. A test then changes files, reads the queued kernel events
 * and takes them as one batch, which starts the next batch empty. Further tests cover the cases
 * where a list of paths is not enough: a queue overflow, a lost root, links and a root that is a
 * file.
 */
#include "client/watch.h"

#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/sync_filter.h"
#include "support/test_support.h"

namespace client {
namespace {

namespace fs = std::filesystem;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path();
    root_ = base_ / "tree";
    fs::create_directories(root_ / "a" / "b");
    Write("a/b/old.txt");
    Write("top.txt");
    fs::create_directories(root_ / ".git" / "objects");
  }
  void Open() {
    SyncFilter filter({kVcsPattern, "*.swp", "4913"});
    // The callback holds its own copy of the filter, because the local one ends when this function
    // returns.
    auto w = Watcher::Open(root_.string(), [filter](std::string_view p, bool dir) { return filter.Excluded(p, dir); });
    ASSERT_TRUE(w) << w.error().text();
    w_ = std::move(*w);
  }

  void Write(const std::string& rel, const std::string& data = "x") {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }

  // Reads every event that the kernel has queued for what the test did.
  // Events of one process's completed calls are queued before the calls
  // return, so one non-blocking pass suffices.
  ChangeSet Changes() {
    // Read moves kernel events into the watcher, and Take hands over what has gathered, so the
    // order matters. A failure of either is recorded and the test goes on, with an empty set if
    // Take failed.
    auto n = w_->Read();
    EXPECT_TRUE(n) << n.error().text();
    auto cs = w_->Take();
    EXPECT_TRUE(cs) << cs.error().text();
    return cs.value_or(ChangeSet{});
  }

  using Paths = std::vector<std::string>;
  sdk_test::TempDir dir_;
  fs::path base_, root_;
  std::unique_ptr<Watcher> w_;
};

// The cases share one watcher and one tree and must keep their order: "remove" deletes the file
// that "rename" made, and "directory removed" deletes the n made earlier.
TEST_F(WatchTest, EachKindOfChangeNamesItsPaths) {
  Open();
  struct Case {
    const char* what;
    std::function<void()> act;
    Paths want;
  } cases[] = {
      {"write", [this] { Write("a/b/old.txt", "new"); }, {"a/b/old.txt"}},
      {"new file", [this] { Write("a/new.txt"); }, {"a/new.txt"}},
      {"empty file", [this] { std::ofstream(root_ / "empty"); }, {"empty"}},
      {"chmod", [this] { fs::permissions(root_ / "top.txt", fs::perms::owner_all); }, {"top.txt"}},
      {"symlink", [this] { fs::create_symlink("top.txt", root_ / "ln"); }, {"ln"}},
      {"new directory with files",
       [this] {
         // All of this exists before the test reads. An inotify watch covers one directory, not
         // those below it, so the root's watch tells only of n, and the paths below it have to
         // come from walking n.
         fs::create_directories(root_ / "n" / "m");
         Write("n/m/f1");
         Write("n/f2");
       },
       {"n", "n/f2", "n/m", "n/m/f1"}},
      {"rename", [this] { fs::rename(root_ / "top.txt", root_ / "renamed.txt"); },
       {"renamed.txt", "top.txt"}},
      {"remove", [this] { fs::remove(root_ / "renamed.txt"); }, {"renamed.txt"}},
      {"directory moved in from outside",
       [this] {
         // Built beside the tree, where nothing is watched, then moved in by a single rename. That
         // one event must still yield all three paths.
         fs::create_directories(base_ / "outside" / "deep");
         std::ofstream(base_ / "outside" / "deep" / "f") << "x";
         fs::rename(base_ / "outside", root_ / "in");
       },
       {"in", "in/deep", "in/deep/f"}},
      {"directory removed", [this] { fs::remove_all(root_ / "n"); }, {"n"}},
      {"left out: .git, swap files, the editor's probe file",
       [this] {
         Write(".git/objects/x");
         Write("a/.f.swp");
         Write("4913");
         fs::remove(root_ / "4913");
       },
       {}},
  };
  for (const auto& c : cases) {
    c.act();
    ChangeSet cs = Changes();
    EXPECT_FALSE(cs.full) << c.what;
    EXPECT_EQ(cs.paths, c.want) << c.what;
  }
}

// The old name is reported alone, since nothing is left below it, while the new name comes with
// its whole content. An inotify watch stays with the directory and not its path, so the later
// write shows that the watcher has renamed z/b too.
TEST_F(WatchTest, DirectoryMovedWithinTheTreeIsWatchedUnderItsNewName) {
  Open();
  fs::rename(root_ / "a", root_ / "z");
  EXPECT_EQ(Changes().paths, (Paths{"a", "z", "z/b", "z/b/old.txt"}));
  Write("z/b/later.txt");
  EXPECT_EQ(Changes().paths, (Paths{"z/b/later.txt"}));
  // Moved away, the directory's later changes are not ours.
  fs::rename(root_ / "z", base_ / "gone");
  EXPECT_EQ(Changes().paths, (Paths{"z"}));
  std::ofstream(base_ / "gone" / "b" / "after") << "x";
  EXPECT_EQ(Changes().paths, Paths{});
  // Open's filter leaves .git out, so its directories do not count here.
  EXPECT_EQ(w_->directories(), 1u);  // the root alone
}

// The write to a/b/old.txt is still pending when a goes. Only "a" may remain in the batch, as it
// covers everything that was below it.
TEST_F(WatchTest, RemovedDirectoryDropsItsPendingChildren) {
  Open();
  Write("a/b/old.txt", "again");
  fs::remove_all(root_ / "a");
  EXPECT_EQ(Changes().paths, (Paths{"a"}));
}

// The second write comes after Take, so the same path must be reported again; otherwise the newer
// content would never be sent.
TEST_F(WatchTest, ChangesDuringABatchGoToTheNext) {
  Open();
  Write("top.txt", "1");
  ASSERT_TRUE(w_->Read());
  auto first = w_->Take();  // being sent now
  ASSERT_TRUE(first);
  Write("top.txt", "2");
  EXPECT_EQ(Changes().paths, (Paths{"top.txt"}));
}

TEST_F(WatchTest, QueueOverflowAsksForAFullSyncAndWatchesAgain) {
  Open();
  // More events than the kernel queues, none read meanwhile: each new file
  // gives two (made, closed after writing).
  long queued = 16384;
  // If the file cannot be opened, the default above stands.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // With a limit of 16384 this makes 8292 files and so 16584 events, 200 over the limit.
  for (long i = 0; i < queued / 2 + 100; ++i) std::ofstream(root_ / "a" / std::to_string(i));
  // Its creation is lost with the rest.
  fs::create_directories(root_ / "late");
  // After lost events a list of paths would be incomplete, so the set carries the full flag and no
  // paths.
  ChangeSet cs = Changes();
  EXPECT_TRUE(cs.full);
  EXPECT_TRUE(cs.paths.empty());
  // The walk that follows the overflow watches it.
  Write("late/f");
  EXPECT_EQ(Changes().paths, (Paths{"late/f"}));
}

// The first round deletes the root and the second renames it, so each round creates it again
// before opening. The error must come from Read, and the watcher is dropped before the next round
// opens its own.
TEST_F(WatchTest, RootRemovedOrMovedEndsTheWatch) {
  for (bool remove : {true, false}) {
    fs::create_directories(root_);
    Open();
    if (remove) fs::remove_all(root_);
    else fs::rename(root_, base_ / "moved");
    auto n = w_->Read();
    ASSERT_FALSE(n) << (remove ? "removed" : "moved");
    EXPECT_EQ(n.error().text(), root_.string() + " was removed or moved away; the watch cannot go on");
    w_.reset();
    fs::remove_all(base_ / "moved");
  }
}

TEST_F(WatchTest, RootGivenThroughALinkIsFollowedLinksBelowAreNot) {
  fs::create_symlink(root_, base_ / "via-link");
  // Following this link would lead back to the tree and to the link itself, without end.
  fs::create_symlink(base_, root_ / "loop");  // a link to a directory above: not walked
  // No filter is passed, which is why the .git directories count below.
  auto w = Watcher::Open((base_ / "via-link").string(), {});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ((*w)->directories(), 5u);  // the root, a, a/b, .git, .git/objects; not "loop"
}

TEST_F(WatchTest, OpenFailsOnAFile) {
  auto w = Watcher::Open((root_ / "top.txt").string(), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), (root_ / "top.txt").string() + ": not a directory");
}

}  // namespace
}  // namespace client
