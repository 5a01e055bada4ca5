// The "add-ssh-public-key" command, run through its run operation with
// standard input and output redirected to files and HOME at a temporary
// directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "keys/add_key.h"
#include "test_util.h"

namespace tandrel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// K2 and A share their key data and differ only in the trailing comment; as in the service, it is
// the text of the line that counts.
const std::string K = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK me@host";
const std::string K2 = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ two@host";
const std::string A = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ a@host";

struct Outcome {
  std::string err;  // empty: success
  std::string out;  // standard output
};

// Runs the command with `input` on fd 0 and fd 1 captured.
Outcome RunCommand(const TempDir& dir, const std::string& input) {
  const std::string in_path = dir / "stdin", out_path = dir / "stdout";
  WriteFile(in_path, input);
  // Empties the stdio buffer first; otherwise test output still waiting in it could be written to
  // the captured file once fd 1 is switched.
  fflush(stdout);
  // The duplicates keep the real input and output reachable while fds 0 and 1 point at the files.
  const int saved_in = dup(0), saved_out = dup(1);
  const int in = open(in_path.c_str(), O_RDONLY);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  close(in);
  close(out);

  auto cmd = addSSHPublicKey();
  auto st = cmd->run(*cmd, {"ignored", "args"});

  // Nothing flushes stdout before this, so the command's output must have reached fd 1 when run
  // returns. The descriptors are restored before any expectation is evaluated, so failure messages
  // go to the real output.
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  return Outcome{st ? "" : st.error().text(), ReadFile(out_path)};
}

class AddSSHPublicKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("HOME");
    // Stays empty if HOME was not set, so that TearDown can tell unset from empty. It is saved
    // before the assertion below, because TearDown runs even if SetUp fails.
    if (old) saved_home_ = old;
    ASSERT_EQ(mkdir((home_ / ".ssh").c_str(), 0700), 0);
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1); else unsetenv("HOME");
  }
  // Built from the directory and not from HOME, so it remains right in tests that change the
  // variable.
  std::string keys() const { return home_ / ".ssh/authorized_keys"; }

  TempDir home_;
  // Separate from the home directory, so the redirected input and output files never appear next
  // to what the command works on.
  TempDir io_;
  std::optional<std::string> saved_home_;
};

TEST_F(AddSSHPublicKeyTest, Table) {
  // Input is compared and appended as one block. In "two lines, one present" the file has K, but
  // the block K, K2 is not in it, so both lines are added and K appears twice. In "present" the
  // comparison ignores surrounding blanks and the carriage return, and nothing is written or
  // printed. The block keeps its own ending: input without a final line feed leaves the file
  // without one, while a line feed missing from the file is supplied before the block.
  struct Case {
    const char* name;
    std::string before, input;
    std::string after, out, err;
  } cases[] = {
      {"appended", A + "\n", K + "\n", A + "\n" + K + "\n", "All Public Key: \n" + A + "\n" + K + "\n\n", ""},
      {"no final line feed on input", A + "\n", K, A + "\n" + K, "All Public Key: \n" + A + "\n" + K + "\n", ""},
      {"file without final line feed", A, K + "\n", A + "\n" + K + "\n", "All Public Key: \n" + A + "\n" + K + "\n\n", ""},
      {"empty file", "", K + "\n", K + "\n", "All Public Key: \n" + K + "\n\n", ""},
      {"present", A + "\n  " + K + "\r\n", K + " \n", A + "\n  " + K + "\r\n", "", ""},
      {"two lines", A + "\n", K + "\n" + K2 + "\n", A + "\n" + K + "\n" + K2 + "\n",
       "All Public Key: \n" + A + "\n" + K + "\n" + K2 + "\n\n", ""},
      {"two lines, one present", K + "\n", K + "\n" + K2 + "\n", K + "\n" + K + "\n" + K2 + "\n",
       "All Public Key: \n" + K + "\n" + K + "\n" + K2 + "\n\n", ""},
      {"leading blank", A + "\n", " " + K + "\n", A + "\n", "stdin:   " + K + "\n\n", "invalid public key from stdin."},
      {"leading line feed", A + "\n", "\n" + K, A + "\n", "stdin:  \n" + K + "\n", "invalid public key from stdin."},
      {"empty input", A + "\n", "", A + "\n", "stdin:  \n", "invalid public key from stdin."},
      {"ecdsa", A + "\n", "ecdsa-sha2-nistp256 AAAA\n", A + "\n", "stdin:  ecdsa-sha2-nistp256 AAAA\n\n",
       "invalid public key from stdin."},
  };
  for (const auto& c : cases) {
    // Each case starts from its own file content; for rejected input `after` equals `before`, so
    // the check also proves that the file was left alone.
    WriteFile(keys(), c.before);
    Outcome got = RunCommand(io_, c.input);
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(ReadFile(keys()), c.after) << c.name;
  }
}

TEST_F(AddSSHPublicKeyTest, LeavesOtherTemporariesAlone) {
  // Another process may be rewriting the file: what looks like a leftover
  // is not the command's to remove.
  WriteFile(keys(), A + "\n");
  const std::string other = home_ / ".ssh/.authorized_keys.tmp-AbC123";
  WriteFile(other, "someone else's");
  EXPECT_EQ(RunCommand(io_, K + "\n").err, "");
  EXPECT_EQ(ReadFile(keys()), A + "\n" + K + "\n");
  EXPECT_EQ(ReadFile(other), "someone else's");
}

TEST_F(AddSSHPublicKeyTest, MissingFileIsNotCreated) {
  Outcome got = RunCommand(io_, K + "\n");
  // The input is a valid key, so the missing file is the only reason to fail.
  EXPECT_EQ(got.err, "open " + keys() + ": No such file or directory");
  EXPECT_EQ(got.out, "");
  EXPECT_FALSE(testing::Exists(keys()));
}

TEST_F(AddSSHPublicKeyTest, HomeUnsetOrEmpty) {
  for (bool unset : {true, false}) {
    if (unset) unsetenv("HOME"); else setenv("HOME", "", 1);
    Outcome got = RunCommand(io_, K + "\n");
    // An empty HOME is treated like an unset one; otherwise the path would start at the root
    // directory.
    EXPECT_EQ(got.err, "$HOME is not defined");
  }
}

TEST_F(AddSSHPublicKeyTest, HomeWithTrailingSlashAndModeKept) {
  WriteFile(keys(), A + "\n");
  // Sets the mode explicitly, so the check does not depend on the umask or on how the helper
  // creates files.
  ASSERT_EQ(chmod(keys().c_str(), 0600), 0);
  setenv("HOME", (home_.path() + "/").c_str(), 1);
  Outcome got = RunCommand(io_, K + "\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(ReadFile(keys()), A + "\n" + K + "\n");
  struct stat st{};
  ASSERT_EQ(stat(keys().c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits. If the file is replaced by a new
  // one, its mode has to be carried over for this to hold.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tandrel
