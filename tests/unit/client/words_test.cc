// The client's quoting against the device's own splitter: every word list
// must come back word for word, whatever bytes the words hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "client/words.h"
#include "split.h"

namespace client {
namespace {

using Words = std::vector<std::string>;

// Quotes each word, so that a failure message shows where words begin and end.
std::string Show(const Words& w) {
  std::string s;
  for (const auto& x : w) s += base::Quote(x) + " ";
  return s;
}

TEST(Words, SplitGivesBackTheWords) {
  std::string every_byte;
  // The counter is an int because a char could not reach 256 to end the loop. Byte 0 is left out.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  const Words cases[] = {
      {"status", "com.example.demo"},
      {"a b", "  lead", "trail  ", "\ttab", "line\nfeed"},
      {"it's", "'", "''", "\"", "\\", "\\'", "'\\''"},
      {"", "x", ""},
      {"$HOME", "`id`", "$(id)", "a;b", "a|b", "a&b", "<in", ">out", "#c", "*", "?", "~", "!x", "(x)"},
      {"--uid", "u1", "--pkgId=com.x", "-t", "--", "-"},
      {"ünï", "\xe2\x80\xae", "\xff\xfe", "\x1b[2J"},
      {every_byte},
  };
  for (const auto& words : cases) {
    // Only the round trip counts here; the exact form of the quoted line is free.
    const std::string line = JoinWords(words);
    auto split = sshentry::SplitWords(line);
    ASSERT_TRUE(split) << Show(words) << split.error().text();
    EXPECT_EQ(*split, words) << "line: " << base::Quote(line);
  }
}

TEST(Words, PlainWordsStayReadable) {
  EXPECT_EQ(JoinWords({"install", "--uid", "u1", "--pkgId", "com.example.demo"}),
            "install --uid u1 --pkgId com.example.demo");
  // A quote inside a word closes the quoting, adds an escaped quote and opens it again. The empty
  // word needs its '' or it would vanish from the line.
  EXPECT_EQ(JoinWords({"a b", "it's", ""}), "'a b' 'it'\\''s' ''");
}

}  // namespace
}  // namespace client
