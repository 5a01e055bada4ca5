/*
 * Exercises line splitting and the adding and deleting of SSH public keys, on real files in a
 * temporary directory. The table tests write a file, make one call, then compare the error and the
 * whole content byte for byte. Further tests check how the file is replaced: by renaming a new one
 * over it, or by writing in place when it has a second hard link or its directory takes no new
 * file. The last test changes one file from many threads, where a lost update shows as a missing
 * or left-over key.
 */
#include "keys/authorized_keys.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/strings.h"
#include "test_util.h"
#include "keys/whole_file.h"

namespace tandrel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string K = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK me@host";
// A and B share type and key data and differ only in the comment.
const std::string A = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ a@host";
const std::string B = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ b@host";
// A line past the 64 KiB line limit.
const std::string Long = "ssh-rsa " + std::string(70000, 'L') + " long@host";

// Names in the directory without "." and "..", in no fixed order. A directory that cannot be
// opened gives an empty list as well.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  return out;
}

TEST(SplitLines, LineRules) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), V{});
  EXPECT_EQ(SplitLines("a"), V{"a"});
  EXPECT_EQ(SplitLines("a\n"), V{"a"});
  // One carriage return before a line feed goes with it, while a lone one stays in the line. The
  // last line feed ends a line and starts none, so this input gives four lines, the final one
  // empty.
  EXPECT_EQ(SplitLines("a\r\n\r\nb\rc\n\n"), (V{"a", "", "b\rc", ""}));
  EXPECT_EQ(SplitLines("\n"), V{""});
  // Long is 8 + 70000 + 10 = 70018 bytes, past 65536, and must still come back whole.
  const std::string big = Long + "\n" + K;
  EXPECT_EQ(SplitLines(big), (V{Long, K}));
}

// One row for both the Add and the Delete table. Where err is set, after equals before: a refused
// key must leave the file alone.
struct FileCase {
  const char* name;
  std::string before;
  std::string key;
  std::string after;    // expected content, byte for byte
  std::string err;      // expected error; empty: success
};

class AuthorizedKeysTest : public ::testing::Test {
 protected:
  // The fixture does not create this file. Each test writes it first, except the one that needs it
  // missing.
  std::string path() const { return dir_ / "authorized_keys"; }
  TempDir dir_;
};

// An add appends a line feed, the key and a line feed to the content as it stands. After A + "\n"
// that leaves a blank line before the key; after A alone it only closes the unfinished line. A key
// already present, compared without surrounding white space, changes nothing.
TEST_F(AuthorizedKeysTest, Add) {
  const FileCase cases[] = {
      {"after a line", A + "\n", K, A + "\n\n" + K + "\n", ""},
      {"empty file", "", K, "\n" + K + "\n", ""},
      {"no final line feed", A, K, A + "\n" + K + "\n", ""},
      {"present, other white space", A + "\n  " + K + " \t\r\n", K + " \n", A + "\n  " + K + " \t\r\n", ""},
      {"present after a long line", Long + "\n" + K + "\n", K, Long + "\n" + K + "\n", ""},
      {"long line kept", Long, K, Long + "\n" + K + "\n", ""},
      {"not ssh-", A + "\n", "ecdsa-sha2-nistp256 AAAA", A + "\n", "invalid public key"},
      {"sk- type", A + "\n", "sk-ssh-ed25519@openssh.com AAAA", A + "\n", "invalid public key"},
      {"upper case", A + "\n", "SSH-RSA AAAA", A + "\n", "invalid public key"},
      {"too short", A + "\n", "ssh", A + "\n", "invalid public key"},
      {"empty", A + "\n", "", A + "\n", "invalid public key"},
      {"two lines in one key", A + "\n", K + "\n" + B, A + "\n", "invalid public key"},
      // Bytes that the SSH server skips inside base64 but other readers
      // split on: the line could admit another key than it seems to hold.
      {"vertical tab", A + "\n", "ssh-ed25519 AAAA\vC3Nz " + B, A + "\n", "invalid public key"},
      {"form feed", A + "\n", "ssh-ed25519 AAAA\fC3Nz " + B, A + "\n", "invalid public key"},
      {"carriage return", A + "\n", "ssh-ed25519 AAAA\rC3Nz " + B, A + "\n", "invalid public key"},
      {"NUL", A + "\n", K + std::string(1, '\0') + "x", A + "\n", "invalid public key"},
      {"escape in the comment", A + "\n", K + " \x1b[2J", A + "\n", "invalid public key"},
      {"delete", A + "\n", K + "\x7f", A + "\n", "invalid public key"},
      {"a tab is no control byte", A + "\n", K + "\ttab", A + "\n\n" + K + "\ttab\n", ""},
  };
  for (const auto& c : cases) {
    WriteFile(path(), c.before);
    auto st = addPublicKeyToAuthorized(c.key, path());
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.name;
    EXPECT_EQ(ReadFile(path()), c.after) << c.name;
  }
}

// When the key is found, every copy goes and the rest is written anew, without blank lines and
// with plain line feeds: the first row loses three copies of K and ends as A and B. When it is
// absent, the file keeps even its odd white space. Control bytes are accepted here, unlike in an
// add, so that a line already holding them can be removed.
TEST_F(AuthorizedKeysTest, Delete) {
  const FileCase cases[] = {
      {"every occurrence, rest normalised", "\n" + A + "\r\n\n  " + K + " \n" + B + "\n" + K + "\r\n\t" + K,
       K, A + "\n" + B + "\n", ""},
      {"absent: untouched", "  " + A + " \r\n\n" + B, K, "  " + A + " \r\n\n" + B, ""},
      {"only key", K + "\n", K, "", ""},
      {"key given with white space", A + "\n" + K + "\n", K + " \t", A + "\n", ""},
      {"lines after a long line kept", Long + "\n" + K + "\n" + B + "\n", K, Long + "\n" + B + "\n", ""},
      {"key after a long line found", Long + "\r\n" + K, K, Long + "\n", ""},
      {"long line removed", A + "\n" + Long + "\n" + B, Long, A + "\n" + B + "\n", ""},
      {"not ssh-", K + "\n", "ecdsa-sha2-nistp256 AAAA", K + "\n", "invalid public key"},
      {"two lines in one key", A + "\n" + K + "\n", A + "\n" + K, A + "\n" + K + "\n", "invalid public key"},
      {"control bytes: removed all the same", A + "\nssh-ed25519 AAAA\vC3Nz " + B + "\n",
       "ssh-ed25519 AAAA\vC3Nz " + B, A + "\n", ""},
  };
  for (const auto& c : cases) {
    WriteFile(path(), c.before);
    auto st = delPublicKeyFromAuthorized(c.key, path());
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.name;
    EXPECT_EQ(ReadFile(path()), c.after) << c.name;
  }
}

TEST_F(AuthorizedKeysTest, MissingFileIsNotCreated) {
  const std::string want = "open " + path() + ": No such file or directory";
  auto st = addPublicKeyToAuthorized(K, path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), want);
  st = delPublicKeyFromAuthorized(K, path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), want);
  auto read = ReadAuthorizedKeys(path());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), want);
  // Neither call may have created the file, nor left a temporary one.
  EXPECT_TRUE(DirEntries(dir_.path()).empty());
}

TEST_F(AuthorizedKeysTest, RewriteReplacesTheFileAndKeepsItsMode) {
  WriteFile(path(), A + "\n");
  // Set outright, so that the umask has no say in the mode that must survive.
  ASSERT_EQ(chmod(path().c_str(), 0600), 0);
  struct stat before{};
  ASSERT_EQ(stat(path().c_str(), &before), 0);

  ASSERT_TRUE(addPublicKeyToAuthorized(K, path()).has_value());
  struct stat after{};
  ASSERT_EQ(stat(path().c_str(), &after), 0);
  // Both files exist at the moment of the rename, so the new one cannot have been given the old
  // inode number.
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"authorized_keys"});  // no temporary left

  ASSERT_TRUE(delPublicKeyFromAuthorized(A, path()).has_value());
  ASSERT_EQ(stat(path().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // The add left A, a blank line and K; deleting A drops the blank line too.
  EXPECT_EQ(ReadFile(path()), K + "\n");
}

TEST_F(AuthorizedKeysTest, SymbolicLinkIsFollowed) {
  ASSERT_EQ(mkdir((dir_ / "real").c_str(), 0755), 0);
  WriteFile(dir_ / "real/keys", A + "\n");
  // The target is relative to the link's own directory, not to the working directory.
  ASSERT_EQ(symlink("real/keys", path().c_str()), 0);
  ASSERT_TRUE(addPublicKeyToAuthorized(K, path()).has_value());
  struct stat st{};
  // lstat looks at the link itself. A rename over path() instead of over its target would have put
  // a regular file here.
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ / "real/keys"), A + "\n\n" + K + "\n");
  EXPECT_EQ(DirEntries(dir_ / "real"), std::vector<std::string>{"keys"});
}

// A rename would give this name a new inode and leave "other" with the old content, K included.
TEST_F(AuthorizedKeysTest, HardLinkedFileIsRewrittenInPlace) {
  WriteFile(path(), A + "\n" + K + "\n" + B + "\n");
  ASSERT_EQ(link(path().c_str(), (dir_ / "other").c_str()), 0);
  ASSERT_TRUE(delPublicKeyFromAuthorized(K, path()).has_value());
  EXPECT_EQ(ReadFile(dir_ / "other"), A + "\n" + B + "\n");  // both names still one file
  EXPECT_EQ(ReadFile(path()), A + "\n" + B + "\n");
}

// A file that may be written in a directory that may not (as with a file
// bind-mounted into a container): no temporary file can be made beside it,
// so the file is rewritten in place.
TEST_F(AuthorizedKeysTest, ReadOnlyDirectoryFallsBackToInPlace) {
  WriteFile(path(), A + "\n");
  auto run = [&] {
    auto st = addPublicKeyToAuthorized(K, path());
    return st ? std::string() : st.error().text();
  };
  std::string err;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    err = run();
  } else {
    // Root writes anywhere: act as an unprivileged owner of the file.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    // The child alone gives up root for good; the parent keeps it for the checks and the clean-up.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group.
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      // _exit skips the destructors and exit handlers the child shares with the parent, which
      // would otherwise run twice. Only the code gets back: 1 for a failed add, 2 when the ids
      // could not be changed.
      _exit(run().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 0) err = "child exit " + std::to_string(WEXITSTATUS(status));
  }
  // Without write permission on the directory, an unprivileged user could not remove the file in
  // it afterwards.
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(path()), A + "\n\n" + K + "\n");
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"authorized_keys"});
}

TEST_F(AuthorizedKeysTest, ConcurrentChangesAllLand) {
  WriteFile(path(), "");
  std::vector<std::string> keys;
  // Some keys are prefixes of others: deleting "KEY2" must not take "KEY21" with it.
  for (int i = 0; i < 64; ++i) keys.push_back("ssh-ed25519 KEY" + std::to_string(i));
  // Puts the 32 even keys in the file, so that every delete has something to remove.
  for (int i = 0; i < 64; i += 2) WriteFile(path(), ReadFile(path()) + keys[i] + "\n");
  // Even keys are removed while odd keys are added, from many threads.
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      // Each call reads the whole file and writes it back changed. If two overlapped, the later
      // write would undo the earlier one.
      auto st = i % 2 ? addPublicKeyToAuthorized(keys[i], path()) : delPublicKeyFromAuthorized(keys[i], path());
      EXPECT_TRUE(st.has_value());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> lines;
  // Kept in a variable because SplitLines returns views into it; a temporary would be gone before
  // the loop body runs.
  const std::string content = ReadFile(path());
  for (auto l : SplitLines(content)) {
    // Adds leave blank lines that only a later delete clears, so how many remain depends on the
    // order of the threads.
    if (!base::Trim(l).empty()) lines.emplace_back(l);
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (int i = 1; i < 64; i += 2) want.push_back(keys[i]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace tandrel
