// What interrupted rewrites leave beside a file, and the sweep that removes
// exactly that.
#include "keys/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"

namespace tandrel {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sorted, because readdir promises no order. A dot sorts before letters, so a temporary comes
// ahead of "authorized_keys" in the result.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A name is swept when it is a dot, the file's own name, ".tmp-" and exactly six letters or
// digits, and the entry is a regular file. Each case that must stay breaks one part of that rule.
TEST(RemoveLeftoverTemporaries, RemovesOnlyWhatARewriteLeft) {
  TempDir dir;
  const std::string keys = dir / "authorized_keys";
  WriteFile(keys, "ssh-ed25519 KEEP\n");
  enum Kind { kFile, kDirectory, kLink };
  struct Case {
    const char* what;
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {"a leftover", ".authorized_keys.tmp-AbC123", kFile, true},
      {"a leftover of digits", ".authorized_keys.tmp-012345", kFile, true},
      {"five random characters", ".authorized_keys.tmp-AbC12", kFile, false},
      {"seven random characters", ".authorized_keys.tmp-AbC1234", kFile, false},
      {"a character mkostemp never makes", ".authorized_keys.tmp-AbC_12", kFile, false},
      {"without the leading dot", "authorized_keys.tmp-AbC123", kFile, false},
      {"another file's", ".authorized_keys2.tmp-AbC123", kFile, false},
      {"a shorter file name's", ".authorized_key.tmp-AbC123", kFile, false},
      {"another tag", ".authorized_keys.bak-AbC123", kFile, false},
      {"a directory", ".authorized_keys.tmp-Dir456", kDirectory, false},
      {"a symbolic link", ".authorized_keys.tmp-Lnk789", kLink, false},
  };
  WriteFile(dir / "link-target", "target");
  for (const auto& c : cases) {
    const std::string p = dir / c.name;
    switch (c.kind) {
      case kFile: WriteFile(p, "partial"); break;
      case kDirectory: ASSERT_EQ(mkdir(p.c_str(), 0755), 0); break;
      case kLink: ASSERT_EQ(symlink((dir / "link-target").c_str(), p.c_str()), 0); break;
    }
  }
  // Beside the file only, not below it.
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // The name matches the rule exactly, so only its place in a subdirectory protects it.
  WriteFile(dir / "sub/.authorized_keys.tmp-AbC123", "x");

  std::vector<std::string> removed;
  ASSERT_TRUE(RemoveLeftoverTemporaries(keys, &removed).has_value());
  // Exists uses lstat, so a symbolic link is judged by itself and not by its target.
  for (const auto& c : cases) EXPECT_EQ(Exists(dir / c.name), !c.removed) << c.what;
  // The sweep's order is not part of the check. Once sorted, "012345" precedes "AbC123", since
  // digits come before letters.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{dir / ".authorized_keys.tmp-012345", dir / ".authorized_keys.tmp-AbC123"}));
  EXPECT_EQ(ReadFile(keys), "ssh-ed25519 KEEP\n");
  // The sweep neither removed the link nor touched the file it points to.
  EXPECT_EQ(ReadFile(dir / "link-target"), "target");
  EXPECT_TRUE(Exists(dir / "sub/.authorized_keys.tmp-AbC123"));
}

TEST(RemoveLeftoverTemporaries, KeepsATemporaryItsWriterStillHolds) {
  TempDir dir;
  const std::string keys = dir / "authorized_keys";
  WriteFile(keys, "");
  const std::string writing = dir / ".authorized_keys.tmp-Wr1tng";
  const int fd = open(writing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so it also blocks a separate open in this
  // same process. That lets one process play both writer and sweep.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // as a rewrite in progress holds it
  ASSERT_TRUE(RemoveLeftoverTemporaries(keys).has_value());
  EXPECT_TRUE(Exists(writing));
  // Closing the only descriptor drops the lock. The name and content are unchanged, so the lock
  // alone decides between the two sweeps.
  close(fd);  // the writer gone
  ASSERT_TRUE(RemoveLeftoverTemporaries(keys).has_value());
  EXPECT_FALSE(Exists(writing));
}

// The path is resolved first: for "link" the sweep looks in real/ for temporaries of "keys". A
// temporary named after the link, beside the link, is left alone.
TEST(RemoveLeftoverTemporaries, LooksBesideTheFileALinkLeadsTo) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  WriteFile(dir / "real/keys", "");
  ASSERT_EQ(symlink((dir / "real/keys").c_str(), (dir / "link").c_str()), 0);
  WriteFile(dir / "real/.keys.tmp-AbC123", "x");
  WriteFile(dir / ".link.tmp-AbC123", "x");  // a rewrite through the link never makes it
  ASSERT_TRUE(RemoveLeftoverTemporaries(dir / "link").has_value());
  EXPECT_FALSE(Exists(dir / "real/.keys.tmp-AbC123"));
  EXPECT_TRUE(Exists(dir / ".link.tmp-AbC123"));
  // A missing directory is nothing to sweep.
  EXPECT_TRUE(RemoveLeftoverTemporaries(dir / "none/keys").has_value());
}

TEST(RemoveLeftoverTemporaries, RemovesWhatARewriteKilledMidwayLeft) {
  TempDir dir;
  const std::string keys = dir / "authorized_keys";
  WriteFile(keys, "ssh-ed25519 OLD\n");
  // The child's file size limit ends it with SIGXFSZ in the middle of
  // writing its temporary, as a crash would.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is 4096 bytes and the content 1 MiB, so the child is stopped with its temporary
    // only partly written.
    rlimit small{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
    (void)ReplaceFileContent(keys, std::string(1 << 20, 'k'));
    // Reached only if the signal did not come, which the parent's status check then reports. _exit
    // also skips TempDir's destructor, which would delete the directory the parent still uses.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Confirms that the child died from the size limit; any other ending would leave the checks
  // below without the situation they need.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const auto names = Names(dir.path());
  // The original and one temporary. The random part of the name is unknown here, so the real name
  // is taken from the listing for the comparison below.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".authorized_keys.tmp-")) << names[0];

  std::vector<std::string> removed;
  ASSERT_TRUE(RemoveLeftoverTemporaries(keys, &removed).has_value());
  EXPECT_EQ(removed, std::vector<std::string>{dir / names[0]});
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
  // The new content went to the temporary, so the interrupted rewrite never touched the file
  // itself.
  EXPECT_EQ(ReadFile(keys), "ssh-ed25519 OLD\n");
}

}  // namespace
}  // namespace tandrel
