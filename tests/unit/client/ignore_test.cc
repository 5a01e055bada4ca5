#include "client/ignore.h"

#include <gtest/gtest.h>

namespace client {
namespace {

struct MatchCase {
  const char* file;  // the ignore file
  const char* path;
  bool excluded;
};

void Check(const MatchCase& c) {
  auto rules = IgnoreRules::Parse(c.file);
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ(rules->Excluded(c.path), c.excluded) << "ignore file:\n" << c.file << "\npath: " << c.path;
}

TEST(IgnoreRules, Syntax) {
  const MatchCase cases[] = {
      // "*" and "?" stay within one element; the whole path must match.
      {"*.log", "a.log", true},
      {"*.log", "dir/a.log", false},
      {"*/*.log", "dir/a.log", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "a\xc3\xa9" "c", true},  // "?" is one character, not one byte
      {"file", "file.txt", false},
      // Classes.
      {"[a-c].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[^a-c].txt", "d.txt", true},
      {"[^a-c].txt", "a.txt", false},
      {"x[/]y", "x/y", false},  // a class never matches "/"
      // Escapes and characters that are special elsewhere.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a.b", "axb", false},
      {"a+(b)|c$", "a+(b)|c$", true},
      // "**".
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/main.go", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},  // a trailing "**" needs something after "a/"
      {"**", "anything/at/all", true},
      {"**foo", "x/foo", true},  // "**" not followed by "/" still spans directories
      // Cleaning, trimming and slashes.
      {"/build/", "build/x.o", true},
      {"  tmp  ", "tmp", true},
      {"./a//b/../c", "a/c", true},
      {"dir/", "dir", true},
  };
  for (const auto& c : cases) Check(c);
}

TEST(IgnoreRules, LastMatchWinsAndParents) {
  const MatchCase cases[] = {
      // A directory's pattern covers everything below it.
      {"node_modules", "node_modules/x/y.js", true},
      {"node_modules", "src/node_modules", false},
      // Exceptions.
      {"*.md\n!README.md", "README.md", false},
      {"*.md\n!README.md", "CHANGES.md", true},
      {"!README.md\n*.md", "README.md", true},  // an exclusion after the exception wins
      {"docs\n!docs/keep", "docs/keep", false},
      {"docs\n!docs/keep", "docs/keep/inner.txt", false},
      {"docs\n!docs/keep", "docs/other", true},
      {"docs\n!docs/keep\ndocs/keep/secret", "docs/keep/secret", true},
      {"**/*.tmp\n!important.tmp", "important.tmp", false},
      {"**/*.tmp\n!important.tmp", "sub/important.tmp", true},
      // Comments are tested before trimming; a "#" after blanks is a pattern.
      {"# *.txt\n", "a.txt", false},
      {"#*.txt", "#x.txt", false},
      {"  #x", "#x", true},
      {"\xEF\xBB\xBF*.bak", "a.bak", true},  // a byte order mark is not part of the pattern
      {"\r\n*.bak\r\n", "a.bak", true},
      {"! keep\nkeep", "keep", true},
      {"*\n! keep", "keep", false},  // the exception is trimmed after "!"
  };
  for (const auto& c : cases) Check(c);
}

TEST(IgnoreRules, KeepAddsAFinalException) {
  auto rules = IgnoreRules::Parse("Dockerfile\n.dockerignore\n*\n");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->Excluded("Dockerfile"));
  rules->Keep("Dockerfile");
  rules->Keep(".dockerignore");
  EXPECT_FALSE(rules->Excluded("Dockerfile"));
  EXPECT_FALSE(rules->Excluded(".dockerignore"));
  EXPECT_TRUE(rules->Excluded("main.c"));
  EXPECT_TRUE(rules->Excluded("sub/Dockerfile"));
}

TEST(IgnoreRules, MayIncludeInside) {
  struct Case {
    const char* file;
    const char* dir;
    bool walk;
  } cases[] = {
      {"docs", "docs", false},  // no exception at all
      {"docs\n!docs/keep", "docs", true},
      {"docs\n!docs/keep", "other", false},
      {"docs\n!docs/keep/deeper", "docs/keep", true},
      {"vendor\n!*.go", "vendor", false},  // "*.go" matches top-level files only
      {"vendor\n!**/*.go", "vendor", true},
      {"a\n!a*/x", "a", true},
      {"build\n!buildx/x", "build", false},  // a longer name is not inside
  };
  for (const auto& c : cases) {
    auto rules = IgnoreRules::Parse(c.file);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->MayIncludeInside(c.dir), c.walk) << c.file << " / " << c.dir;
  }
}

TEST(IgnoreRules, Errors) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"ok\n[abc", ".dockerignore line 2: bad pattern \"[abc\": unclosed or malformed character class"},
      {"!", ".dockerignore line 1: bad pattern \"!\": a lone \"!\" excepts nothing"},
      {"a\n\n  !  \n", ".dockerignore line 3: bad pattern \"  !  \": a lone \"!\" excepts nothing"},
      {"[z-a]", ".dockerignore line 1: bad pattern \"[z-a]\": unclosed or malformed character class"},
  };
  for (const auto& c : cases) {
    auto rules = IgnoreRules::Parse(c.file);
    ASSERT_FALSE(rules) << c.file;
    EXPECT_EQ(rules.error().text(), c.want);
  }
}

TEST(Glob, ManyStarsStayFast) {
  // A pattern that makes a backtracking matcher take exponential time.
  auto rules = IgnoreRules::Parse("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Excluded(std::string(4000, 'a')));
}

}  // namespace
}  // namespace client
