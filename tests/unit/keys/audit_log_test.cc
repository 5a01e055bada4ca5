// AuditLog on a temporary directory: the bytes on disk after appends,
// crashes (simulated by writing the file's bytes by hand) and rotations,
// and what Latest reads back.
#include "keys/audit_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tandrel {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Lines = std::vector<std::string>;

bool Any(std::string_view) { return true; }
// Stands for the record check: a cut line lacks its closing brace.
bool Whole(std::string_view line) { return line.starts_with('{') && line.ends_with('}'); }

Lines Latest(const AuditLog& log, size_t limit, bool (*keep)(std::string_view) = Any,
             size_t max_bytes = SIZE_MAX) {
  auto got = log.Latest(limit, max_bytes, keep);
  EXPECT_TRUE(got.has_value()) << got.error().text();
  return got.value_or(Lines{});
}

TEST(AuditLog, AppendsLinesAndReadsThemNewestFirst) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  auto log = AuditLog::Open(path);
  ASSERT_TRUE(log.has_value()) << log.error().text();
  EXPECT_EQ(Latest(**log, 5), Lines{});
  for (const char* line : {"{a}", "{b}", "{c}"}) ASSERT_TRUE((*log)->Append(line).has_value());
  EXPECT_EQ(ReadFile(path), "{a}\n{b}\n{c}\n");
  EXPECT_EQ(Latest(**log, 2), (Lines{"{c}", "{b}"}));
  EXPECT_EQ(Latest(**log, 100), (Lines{"{c}", "{b}", "{a}"}));

  // Opened again: appends go after what is there.
  log->reset();
  auto again = AuditLog::Open(path);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->Append("{d}").has_value());
  EXPECT_EQ(ReadFile(path), "{a}\n{b}\n{c}\n{d}\n");
}

TEST(AuditLog, LinesLongerThanTheReadChunk) {
  // Read backwards in chunks: lines that straddle chunk boundaries, many of
  // them, and lines several chunks long come back whole and in order.
  TempDir dir;
  auto log = AuditLog::Open(dir / "audit.jsonl");
  ASSERT_TRUE(log.has_value());
  Lines want;
  for (int i = 0; i < 150; ++i) {
    const size_t size = i % 50 == 7 ? 300 * 1024 + i : 1000 + 977 * i % 5000;
    std::string line = "{" + std::to_string(i) + std::string(size, 'x') + "}";
    ASSERT_TRUE((*log)->Append(line).has_value());
    want.insert(want.begin(), line);
  }
  EXPECT_EQ(Latest(**log, 1000), want);
  EXPECT_EQ(Latest(**log, 3), Lines(want.begin(), want.begin() + 3));
}

TEST(AuditLog, CutLastLineIsSkippedAndNotExtended) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  // A crash cut the last line.
  WriteFile(path, "{a}\n{b}\n{\"cu");
  auto log = AuditLog::Open(path);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(ReadFile(path), "{a}\n{b}\n{\"cu\n");
  ASSERT_TRUE((*log)->Append("{c}").has_value());
  EXPECT_EQ(ReadFile(path), "{a}\n{b}\n{\"cu\n{c}\n");
  EXPECT_EQ(Latest(**log, 10, Whole), (Lines{"{c}", "{b}", "{a}"}));

  // A line being written (no line feed yet) is not read; empty lines never.
  {
    std::string content = ReadFile(path) + "\n{d}\n{\"half";
    WriteFile(path, content);
  }
  EXPECT_EQ(Latest(**log, 10), (Lines{"{d}", "{c}", "{\"cu", "{b}", "{a}"}));

  // A file that already ends in a line feed, or is empty, is left as it is.
  for (const std::string content : {"", "{a}\n"}) {
    WriteFile(dir / "other", content);
    ASSERT_TRUE(AuditLog::Open(dir / "other").has_value());
    EXPECT_EQ(ReadFile(dir / "other"), content);
  }
}

TEST(AuditLog, RotatesBeforePassingTheLimit) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  const std::string old = path + ".1";
  // Lines of 10 bytes with their line feed; the limit holds three.
  auto log = AuditLog::Open(path, 30);
  ASSERT_TRUE(log.has_value());
  auto line = [](int i) { return "{line" + std::to_string(100 + i) + "}"; };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*log)->Append(line(i)).has_value());
  EXPECT_FALSE(Exists(old));
  ASSERT_TRUE((*log)->Append(line(3)).has_value());
  EXPECT_EQ(ReadFile(old), line(0) + "\n" + line(1) + "\n" + line(2) + "\n");
  EXPECT_EQ(ReadFile(path), line(3) + "\n");
  // Both files are read, the current one first.
  EXPECT_EQ(Latest(**log, 2), (Lines{line(3), line(2)}));
  EXPECT_EQ(Latest(**log, 10), (Lines{line(3), line(2), line(1), line(0)}));

  // The next rotation replaces the older generation.
  for (int i = 4; i < 7; ++i) ASSERT_TRUE((*log)->Append(line(i)).has_value());
  EXPECT_EQ(ReadFile(old), line(3) + "\n" + line(4) + "\n" + line(5) + "\n");
  EXPECT_EQ(ReadFile(path), line(6) + "\n");
  EXPECT_EQ(Latest(**log, 10), (Lines{line(6), line(5), line(4), line(3)}));

  // A file found over the limit at start is rotated by the first append.
  log->reset();
  WriteFile(path, std::string(40, 'x') + "\n");
  auto full = AuditLog::Open(path, 30);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE((*full)->Append(line(7)).has_value());
  EXPECT_EQ(ReadFile(old), std::string(40, 'x') + "\n");
  EXPECT_EQ(ReadFile(path), line(7) + "\n");
}

TEST(AuditLog, LatestStopsAtTheByteBound) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  const std::string longer = "{" + std::string(98, 'l') + "}";  // 100 bytes
  WriteFile(path + ".1", "{a}\n");
  WriteFile(path, "{bb}\n" + longer + "\n{\"cut\n{c}\n");
  auto log = AuditLog::Open(path);
  ASSERT_TRUE(log.has_value());
  // Each line counts one byte more than its length; the first that does
  // not fit ends the list, though an older one would fit.
  struct Case {
    size_t max_bytes;
    bool (*keep)(std::string_view);
    Lines want;
  } cases[] = {
      {SIZE_MAX, Whole, {"{c}", longer, "{bb}", "{a}"}},
      {4 + 101 + 5 + 4, Whole, {"{c}", longer, "{bb}", "{a}"}},
      {4 + 101 + 5 + 3, Whole, {"{c}", longer, "{bb}"}},
      {4 + 101 + 4, Whole, {"{c}", longer}},  // "{a}" would fit, "{bb}" not
      {4 + 100, Whole, {"{c}"}},
      {4, Whole, {"{c}"}},
      {3, Whole, {}},
      {0, Whole, {}},
      // A line that `keep` refuses still ends the list when it does not fit.
      {4 + 5, Whole, {"{c}"}},
      {4 + 6, Any, {"{c}", "{\"cut"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Latest(**log, 10, c.keep, c.max_bytes), c.want) << c.max_bytes;

  // A line far longer than the bound and than a read chunk, then a short
  // one: the short one comes back, the long one ends the list.
  ASSERT_TRUE((*log)->Append(std::string(1 << 20, '{')).has_value());
  ASSERT_TRUE((*log)->Append("{d}").has_value());
  EXPECT_EQ(Latest(**log, 10, Any, 64 * 1024), (Lines{"{d}"}));
  EXPECT_EQ(Latest(**log, 10, Any, (1 << 20) + 5).size(), 2u);
}

TEST(AuditLog, RotationSplitsABatch) {
  // Lines of 20 bytes with their line feed; the limit holds five.  A batch
  // of eight is written while the file holds one line: four go into it,
  // the file is rotated, the other four begin the next one.
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  auto log = AuditLog::Open(path, 100);
  ASSERT_TRUE(log.has_value());
  auto line = [](char c, int i) { return "{" + std::string(1, c) + std::to_string(100 + i) + std::string(13, '.') + "}"; };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*log)->Append(line('p', i)).has_value());

  // A reader in the middle of Latest holds the files, so the next append,
  // which rotates, waits there and the eight after it gather in one batch.
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false, release = false;
  std::thread reader([&] {
    (void)(*log)->Latest(1, SIZE_MAX, [&](std::string_view) {
      std::unique_lock<std::mutex> lock(mu);
      reading = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return true;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reading; });
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  writers.emplace_back([&] { failures += !(*log)->Append(line('a', 0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 8; ++i) writers.emplace_back([&, i] { failures += !(*log)->Append(line('b', i)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  reader.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);

  // However the appends were grouped, the files are as if each line had
  // come alone: the first five new lines in PATH.1, the other four in PATH.
  auto lines = [](const std::string& content) {
    std::multiset<std::string> out;
    std::istringstream in(content);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  };
  const std::string old = ReadFile(path + ".1"), cur = ReadFile(path);
  EXPECT_EQ(old.size(), 100u);
  EXPECT_EQ(cur.size(), 80u);
  std::multiset<std::string> all = lines(old), want;
  all.merge(lines(cur));
  want.insert(line('a', 0));
  for (int i = 0; i < 8; ++i) want.insert(line('b', i));
  EXPECT_EQ(all, want);
}

TEST(AuditLog, ConcurrentAppendsAllLandWhole) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  // A limit that many batches cross, so rotation runs among the appends.
  auto log = AuditLog::Open(path, 64 * 1024);
  ASSERT_TRUE(log.has_value());
  constexpr int kThreads = 16, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string line = "{t" + std::to_string(t) + "-" + std::to_string(i) + std::string(20, '.') + "}";
        if (!(*log)->Append(line)) failures++;
      }
    });
  }
  // Reading while appending and rotating sees only whole lines.
  for (int i = 0; i < 50; ++i) {
    for (const auto& line : Latest(**log, 1000)) ASSERT_TRUE(Whole(line)) << line;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The lines fill less than two files: every one of them is in the two
  // generations, whole and once; neither file passes the limit.
  EXPECT_LE(ReadFile(path).size(), 64u * 1024);
  EXPECT_LE(ReadFile(path + ".1").size(), 64u * 1024);
  const std::string all = ReadFile(path + ".1") + ReadFile(path);
  EXPECT_TRUE(all.ends_with("}\n"));
  std::multiset<std::string> got;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) got.insert(line);
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) want.insert("{t" + std::to_string(t) + "-" + std::to_string(i) + std::string(20, '.') + "}");
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Latest(**log, 1000).size(), 1000u);
}

TEST(AuditLog, Errors) {
  TempDir dir;
  auto missing = AuditLog::Open(dir / "no/such/dir/audit.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (dir / "no/such/dir/audit.jsonl") + ": No such file or directory");
  // A device that takes no bytes: the append fails with the write's error.
  auto full = AuditLog::Open("/dev/full");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  auto st = (*full)->Append("{a}");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write /dev/full: No space left on device");
}

}  // namespace
}  // namespace tandrel
