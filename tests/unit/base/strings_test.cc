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

}  // namespace
}  // namespace base
