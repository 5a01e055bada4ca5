#include "client/sync_filter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "support/test_support.h"

namespace client {
namespace {

namespace fs = std::filesystem;

// A tree with the names that the patterns below tell apart.  Directories
// end with "/".
const char* const kTree[] = {
    "a.swp", "b~", ".#c", "4913", "keep.txt", ".git/", ".git/config", "sub/", "sub/.git/", "sub/.git/HEAD",
    "sub/x.txt", "node_modules/", "node_modules/m/", "node_modules/m/i.js", "src/", "src/node_modules/",
    "src/node_modules/y.js", "src/main.c", "build/", "build/out.o", "docs/", "docs/build", "dir/",
    "dir/file", "with space/", "with space/a b", "logs/", "logs/2024/", "logs/2024/x.log", "x.log",
    "[weird].txt", "a\\b", "sub/4913/", "sub/4913/inside", "caf\xc3\xa9.txt",
};

class SyncFilterVsRsync : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    tree_ = root_ / "tree";
    fs::create_directories(tree_);
    for (std::string p : kTree) {
      if (p.ends_with('/')) {
        fs::create_directories(tree_ / p);
      } else {
        fs::create_directories((tree_ / p).parent_path());
        std::ofstream(tree_ / p) << p;
      }
    }
  }
  // The paths (no trailing "/") that rsync -a copies with these excludes.
  std::set<std::string> RsyncSends(const std::vector<std::string>& excludes) {
    std::vector<std::string> args = {"-a", "-n", "-8", "--out-format=%n"};
    for (const auto& e : excludes) args.push_back("--exclude=" + e);
    args.push_back(tree_.string() + "/");
    args.push_back((root_ / "nowhere").string() + "/");
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::Command cmd{"rsync", args, {}, {}, base::Stream::Null(), base::Stream::Fd(fds[1]), base::Stream::Inherit()};
    auto child = base::Start(cmd);
    ::close(fds[1]);
    auto out = base::ReadAll(fds[0], "rsync");
    ::close(fds[0]);
    EXPECT_TRUE(child) << child.error().text();
    if (child) {
      EXPECT_TRUE(child->Wait());
    }
    std::set<std::string> sent;
    std::string line;
    for (char c : out.value_or("")) {
      if (c != '\n') {
        line += c;
        continue;
      }
      while (line.ends_with('/')) line.pop_back();
      if (!line.empty() && line != ".") sent.insert(line);
      line.clear();
    }
    return sent;
  }

  sdk_test::TempDir dir_;
  fs::path root_;
  fs::path tree_;
};

TEST_F(SyncFilterVsRsync, SameChoicesAsRsyncsOwnWalk) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {".git/"},
      {"node_modules"},
      {"/build/"},
      {"build"},
      {"build/"},
      {"*.log"},
      {"logs/**"},
      {"logs/***"},
      {"src/*"},
      {"/dir/***"},
      {"*.swp", "*~", ".#*", "4913"},
      {"[w]eird*", "[!a-z]*"},
      {"**/y.js"},
      {"2024/x.log"},
      {"/2024"},
      {"a\\b"},
      {"with space/a b"},
      {"caf?.txt"},
      {"sub/"},
  };
  for (const auto& excludes : cases) {
    std::set<std::string> want = RsyncSends(excludes);
    SyncFilter filter(excludes);
    std::set<std::string> got;
    for (std::string p : kTree) {
      bool dir = p.ends_with('/');
      if (dir) p.pop_back();
      if (!filter.Excluded(p, dir)) got.insert(p);
    }
    std::string named;
    for (const auto& e : excludes) named += " --exclude=" + e;
    EXPECT_EQ(got, want) << named;
  }
}

}  // namespace
}  // namespace client
