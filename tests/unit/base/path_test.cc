/*
 * Runs CleanPath over a table of paths and expected results, printing the input of a case that
 * fails.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// A ".." removes the name before it, vanishes at the root and stays when nothing is left to
// remove: a/b/../../.. loses b, then a, and ends as "..".
TEST(CleanPath, Lexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b///c/", "/a/b/c"},
      {"//a//", "/a"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/../x", "/x"},
      {"/a/../..", "/"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/../b", "b"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"../../x", "../../x"},
      {"../../a/b/..", "../../a"},
      {"./", "."},
      {"a/..", "."},
      {"a/./..", "."},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
