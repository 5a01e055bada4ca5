// Loading a package from a pipe, a file and a descriptor at an offset.
#include "packages/package_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace tandrel {
namespace {

// Checks that PackageBytes yields exactly the bytes of its source, be it a pipe, a whole file or a
// descriptor already moved forward, and that failures carry the expected text. RandomBytes makes
// repeatable content from a seed, and TempDir holds the files and deletes them when it leaves
// scope.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/package-bytes-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A pipe fed by a thread in uneven pieces, so the reader sees short reads and
// grows its mapping several times.
TEST(PackageBytesTest, PipeOfUnknownLength) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{(1 << 20) + 1}, size_t{9 << 20}}) {
    const std::string want = RandomBytes(size, static_cast<unsigned>(size));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writer needs its own thread: a pipe holds only a limited amount, so writing 9 MiB before
    // ReadFd starts would block forever.
    std::thread writer([&] {
      size_t off = 0, piece = 1;
      while (off < want.size()) {
        const size_t n = std::min(piece, want.size() - off);
        ASSERT_EQ(write(fds[1], want.data() + off, n), static_cast<ssize_t>(n));
        off += n;
        // Pieces grow as 1, 10, 37, 118 and so on, the last one cut to what is left.
        piece = piece * 3 + 7;
      }
      // Closing the write end is what gives the reader its end of stream. For size 0 it is the
      // only thing the writer does.
      close(fds[1]);
    });
    auto got = PackageBytes::ReadFd(fds[0], "/dev/stdin");
    // Joined before the ASSERT below, which may return early; destroying a thread that is still
    // joinable would terminate the process.
    writer.join();
    close(fds[0]);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ((*got)->size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE((*got)->view() == want) << "size " << size;
  }
}

TEST(PackageBytesTest, FileWholeAndFromOffset) {
  TempDir dir;
  const std::string want = RandomBytes(3 << 20, 7);
  const std::string path = dir.File("pkg.qar", want);

  auto whole = PackageBytes::ReadFile(path);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_TRUE((*whole)->view() == want);

  // A descriptor already advanced (stdin redirected from a file that was
  // partly consumed) yields the rest.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
  auto rest = PackageBytes::ReadFd(fd, "/dev/stdin");
  close(fd);
  ASSERT_TRUE(rest.has_value()) << rest.error().text();
  EXPECT_TRUE((*rest)->view() == std::string_view(want).substr(1000));

  auto empty = PackageBytes::ReadFile(dir.File("empty.qar", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->size(), 0u);
}

TEST(PackageBytesTest, Errors) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  // The prefix names the step that failed: a missing file fails in open, while a directory opens
  // for reading and fails only at the read.
  const Case cases[] = {
      {dir.path() + "/missing.qar", "open " + dir.path() + "/missing.qar: No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto got = PackageBytes::ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto bad = PackageBytes::ReadFd(-1, "/dev/stdin");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "read /dev/stdin: Bad file descriptor");
}

TEST(PackageBytesTest, LoadedBytesAreReadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pkg = PackageBytes::FromString("abc");
  // The empty pattern accepts any error output; what counts is that the write kills the child
  // process.
  EXPECT_DEATH(const_cast<char*>(pkg->data())[0] = 'x', "");
}

}  // namespace
}  // namespace tandrel
