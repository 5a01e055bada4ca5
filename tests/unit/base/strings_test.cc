#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\v\fx\v\f", "x"},
      {"\xc2\x85key\xc2\xa0", "key"},               // U+0085, U+00A0
      {"\xe3\x80\x80k\xe2\x80\xa9", "k"},           // U+3000, U+2029
      {"\xe2\x80\x8bk", "\xe2\x80\x8bk"},           // U+200B is not white space
      {"\xff  a  \xff", "\xff  a  \xff"},           // invalid bytes stop trimming
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << Quote(c.in);
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"statu", "\"statu\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable kept
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Visible, EscapesWhatHidesOrMisleads) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"alice@laptop ~/.ssh \\x0B", "alice@laptop ~/.ssh \\x0B"},  // a backslash stays as it is
      {"J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "J\xc3\xbcrgen \xe6\x9d\xb1\xe4\xba\xac \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"\xe2\xa0\x81\xf0\x9f\x94\x91", "\xe2\xa0\x81\xf0\x9f\x94\x91"},  // a braille dot, an emoji
      {std::string("a\0b\tc\nd\ve\ff\rg\x1b[31mh\x7f", 20), "a\\x00b\\x09c\\x0Ad\\x0Be\\x0Cf\\x0Dg\\x1B[31mh\\x7F"},
      {"\xc2\x9b" "31m", "\\u{009B}31m"},                                 // C1 control sequence introducer
      {"\xff\xc3(\xed\xa0\x80", "\\xFF\\xC3(\\xED\\xA0\\x80"},            // invalid UTF-8, an encoded surrogate
      {"\xe2\x80\xaetxt.exe", "\\u{202E}txt.exe"},                        // right-to-left override
      {"\xe2\x81\xa6" "a\xe2\x81\xa9\xd8\x9c", "\\u{2066}a\\u{2069}\\u{061C}"},    // isolates, Arabic letter mark
      {"a\xe2\x80\x8b" "b\xe2\x80\x8d\xef\xbb\xbf", "a\\u{200B}b\\u{200D}\\u{FEFF}"},  // zero-width
      {"\xe2\xa0\x80\xe3\x85\xa4\xe1\x85\x9f\xe1\x85\xa0\xef\xbe\xa0", "\\u{2800}\\u{3164}\\u{115F}\\u{1160}\\u{FFA0}"},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\x83\xc2\xad", "\\u{00A0}\\u{3000}\\u{2003}\\u{00AD}"},  // blanks, soft hyphen
      {"\xef\xb8\x8f\xf3\xa0\x80\x81\xf3\xa0\x84\x80", "\\u{FE0F}\\u{E0001}\\u{E0100}"},  // selectors, tags
      {"\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\\u{E000}\\u{FFFF}\\u{10FFFF}"},   // private use, non-characters
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace base
