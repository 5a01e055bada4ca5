// The build context end to end on this machine: ListContext picks the
// entries, WriteContextTar streams them, and GNU tar (what the device
// unpacks with) reads back exactly what was listed.
#include "client/context_tar.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "client/build_context.h"
#include "support/test_support.h"

namespace client {
namespace {

namespace fs = std::filesystem;

// While it lives, this thread's permission checks on files apply to root
// too: the two capabilities that bypass them leave the effective set, and
// come back when it ends (they stay permitted).
class FilePermissionsApply {
 public:
  // If the capabilities cannot be read or changed, active_ stays false and the object has no
  // effect. The test that uses it therefore probes the file itself before relying on it.
  FilePermissionsApply() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Works on a copy, so that saved_ keeps the original sets for the destructor. Version 3 of the
    // interface splits each set over two 32-bit words, hence two elements.
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so both bits lie in the first word. The permitted set
    // is left alone; without it the destructor could not raise them again.
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~FilePermissionsApply() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved sets a second time, possibly while the first object should
  // still be in force.
  FilePermissionsApply(const FilePermissionsApply&) = delete;
  FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;

 private:
  // The zero is the pid field and means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// The context is a subdirectory of the temporary one, so the archive and the unpacked copy that
// RoundTrip puts next to it are never listed as part of the context.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ctx_ = root_ / "ctx";
    fs::create_directories(ctx_);
  }
  void TearDown() override { fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add); }

  // Creates missing parent directories and replaces a file that already exists, which the tests
  // use to change a file after listing. The mode is set by chmod afterwards, because the umask
  // would trim a mode given at creation.
  void File(const std::string& path, const std::string& data, mode_t mode = 0644) {
    fs::create_directories((ctx_ / path).parent_path());
    std::ofstream(ctx_ / path, std::ios::binary) << data;
    ::chmod((ctx_ / path).c_str(), mode);
  }

  // Directories get a trailing slash, so "docs/" cannot be mistaken for a file named docs. The
  // result is a set, so the order of the listing is not checked.
  std::set<std::string> Listed() {
    auto entries = ListContext(ctx_.string());
    EXPECT_TRUE(entries) << entries.error().text();
    std::set<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.insert(e.path + (S_ISDIR(e.mode) ? "/" : ""));
    }
    return out;
  }

  // Writes the tar of the listed context to a file, checks its predicted
  // size, unpacks it with GNU tar and returns the directory.
  fs::path RoundTrip() {
    auto entries = ListContext(ctx_.string());
    EXPECT_TRUE(entries) << entries.error().text();
    // An empty path tells the caller that nothing was listed; the caller has to check it before
    // using the result.
    if (!entries) return {};
    auto size = ContextTarSize(*entries);
    EXPECT_TRUE(size) << size.error().text();
    const fs::path tar = root_ / "context.tar";
    int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto written = WriteContextTar(ctx_.string(), *entries, FdWriter(fd));
    ::close(fd);
    EXPECT_TRUE(written) << written.error().text();
    // The size is computed from the entries alone, before anything is written, and must match the
    // archive to the byte.
    EXPECT_EQ(fs::file_size(tar), size.value_or(0));
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    base::Command cmd{"tar", {"-xf", tar.string(), "-C", out.string()}, {}, {}, base::Stream::Null(),
                      base::Stream::Fd(err), base::Stream::Inherit()};
    auto st = base::Run(cmd);
    ::close(err);
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }

  sdk_test::TempDir dir_;
  fs::path root_, ctx_;
};

TEST_F(ContextTest, IgnoreFileDecidesWhatIsListed) {
  File("Dockerfile", "FROM scratch\n");
  File("main.c", "int main;\n");
  File("notes.md", "");
  File("README.md", "");
  File("node_modules/a/index.js", "");
  File("docs/private/x", "");
  File("docs/public/y", "");
  File("sub/deep/z.tmp", "");
  File(".dockerignore",
       "# comment\n"
       "*.md\n"
       "!README.md\n"
       "node_modules\n"
       "docs\n"
       "!docs/public\n"
       "**/*.tmp\n"
       "Dockerfile\n"
       ".dockerignore\n");
  std::set<std::string> want = {"Dockerfile", ".dockerignore", "main.c", "README.md", "docs/", "docs/public/",
                                "docs/public/y", "sub/", "sub/deep/"};
  EXPECT_EQ(Listed(), want);
}

TEST_F(ContextTest, ErrorsSayWhatToDo) {
  // No Dockerfile.
  File("main.c", "");
  auto r = ListContext(ctx_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no Dockerfile in " + ctx_.string() + ": the build needs " + ctx_.string() +
                                  "/Dockerfile at the top of its context");
  // A bad pattern names the file and line.
  File("Dockerfile", "");
  // The first line is a valid pattern, so the error must count lines and report the second.
  File(".dockerignore", "ok\n[x\n");
  r = ListContext(ctx_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ctx_.string() + "/.dockerignore line 2: bad pattern \"[x\": unclosed or malformed character class");
  // Not a directory.
  r = ListContext((ctx_ / "main.c").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("give the directory that holds the Dockerfile"), std::string::npos);
}

TEST_F(ContextTest, UnreadableFileIsAnErrorUnlessIgnored) {
  File("Dockerfile", "");
  File("secret", "x", 0000);
  FilePermissionsApply as_a_user;
  // Opening the file shows whether mode 0000 really denies access now. If it does not, the error
  // expected below could not occur, so the test is skipped.
  if (int fd = ::open((ctx_ / "secret").c_str(), O_RDONLY); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this process reads files of mode 0000 whatever it does";
  }
  auto r = ListContext(ctx_.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("secret: Permission denied; make it readable or list it in"), std::string::npos);
  File(".dockerignore", "secret\n");
  // The file is still unreadable, so the listing can succeed only if an ignored file need not be
  // readable.
  EXPECT_TRUE(ListContext(ctx_.string()));
}

TEST_F(ContextTest, TarKeepsBytesNamesModesAndLinks) {
  File("Dockerfile", "FROM scratch\n");
  File("bin/run.sh", "#!/bin/sh\necho hi\n", 0755);
  File("private", "p", 0600);
  File("empty", "");
  // The 17 extra bytes leave the last 512-byte tar block partly filled, so the padding is
  // exercised as well.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one for each 4096
  // bytes, so neighbouring blocks differ and a swapped or repeated one would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  File("data/big.bin", big);
  File("with space/and \xc3\xa9 \xff bytes", "odd name");
  // The path is 276 bytes long, more than the name fields of a plain tar header hold, while each
  // component stays within the usual limit of 255.
  std::string long_name = "long/" + std::string(120, 'n') + "/" + std::string(150, 'f');
  File(long_name, "long");
  fs::create_symlink("../bin/run.sh", ctx_ / "data" / "link");
  // The target is longer than the header's 100-byte link field and does not exist, so the link
  // must be stored as a link and not followed.
  fs::create_symlink(std::string(200, 't'), ctx_ / "dangling-long-target");
  fs::create_directories(ctx_ / "emptydir");
  ::chmod((ctx_ / "emptydir").c_str(), 0700);
  ::mkfifo((ctx_ / "fifo").c_str(), 0644);  // left out: reading it would block

  fs::path out = RoundTrip();
  ASSERT_FALSE(out.empty());
  // The placeholder keeps a missing file apart from an empty one, which the check of "empty"
  // needs.
  auto read = [](const fs::path& p) { return base::ReadFile(p.string()).value_or("<missing>"); };
  EXPECT_EQ(read(out / "data/big.bin"), big);
  EXPECT_EQ(read(out / "empty"), "");
  EXPECT_EQ(read(out / "with space/and \xc3\xa9 \xff bytes"), "odd name");
  EXPECT_EQ(read(out / long_name), "long");
  EXPECT_EQ(fs::read_symlink(out / "data/link"), "../bin/run.sh");
  EXPECT_EQ(fs::read_symlink(out / "dangling-long-target"), std::string(200, 't'));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "fifo")));
  struct Mode {
    const char* path;
    mode_t mode;
  } modes[] = {{"bin/run.sh", 0755}, {"private", 0600}, {"emptydir", 0700}};
  for (const auto& m : modes) {
    struct stat st;
    ASSERT_EQ(::lstat((out / m.path).c_str(), &st), 0) << m.path;
    // The mask drops the file type bits. None of the chosen modes lets group or others write, so a
    // umask of 022 during unpacking leaves them as they are.
    EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
  }
}

TEST_F(ContextTest, FileChangedAfterListingKeepsTheListedSize) {
  File("Dockerfile", "FROM scratch\n");
  File("grows", "1234");
  File("shrinks", "123456789");
  auto entries = ListContext(ctx_.string());
  ASSERT_TRUE(entries);
  auto size = ContextTarSize(*entries);
  ASSERT_TRUE(size);
  // From here the files no longer match their entries: grows went from 4 to 13 bytes and shrinks
  // from 9 to 2. The archive must still have the size predicted from the listing.
  File("grows", "1234 and more");
  File("shrinks", "12");
  const fs::path tar = root_ / "c.tar";
  int fd = ::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_TRUE(WriteContextTar(ctx_.string(), *entries, FdWriter(fd)));
  ::close(fd);
  EXPECT_EQ(fs::file_size(tar), *size);
}

TEST_F(ContextTest, ReaderThatLeavesIsAnError) {
  File("Dockerfile", "FROM scratch\n");
  File("big", std::string(1 << 20, 'x'));
  auto entries = ListContext(ctx_.string());
  ASSERT_TRUE(entries);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Writing to a pipe with no reader raises SIGPIPE, which would end the test process by default.
  // With the signal ignored, the write fails with EPIPE and the error can be checked.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto st = WriteContextTar(ctx_.string(), *entries, FdWriter(fds[1]));
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sending the build context: Broken pipe");
}

}  // namespace
}  // namespace client
