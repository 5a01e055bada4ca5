// Wildcard programs: the matching engine behind the two pattern languages
// of the client, the build context's ignore file (ignore.h) and the sync's
// exclude patterns (sync_filter.h).  Each language compiles its text into a
// Glob; the Glob matches slash-separated paths.
//
// Matching runs in O(tokens x path length) whatever the pattern (no
// backtracking blow-up on "*a*a*a*b").  Paths are bytes, usually UTF-8.  A
// Glob of characters (the ignore file's) has a `?` or a class consume one
// UTF-8 sequence, a byte that is not valid UTF-8 counting as one character;
// a Glob of bytes (rsync's) has them consume one byte.
//
// Thread safety: a built Glob is immutable; Match may run on many threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client {

class Glob {
 public:
  enum class Unit { kCharacter, kByte };
  explicit Glob(Unit unit = Unit::kCharacter) : unit_(unit) {}

  // A bracket class: inclusive code point ranges.  A class never matches
  // "/", negated or not.
  struct Class {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;
  };

  // Appending a program, token by token.
  void Literal(std::string_view bytes);  // these bytes exactly
  void One();                            // one character other than "/"
  void Star();                           // any run of characters without "/"
  void Any();                            // any run of characters, "/" included
  void Dirs();                           // nothing, or any run that ends with "/"
  void AddClass(Class c);                // one character of the class

  // True when the whole of `path` matches.
  bool Match(std::string_view path) const;
  // True when `path` is the beginning of some path that would match (the
  // whole of `path` matching included).
  bool MatchPrefix(std::string_view path) const;

 private:
  enum class Kind { kLiteral, kOne, kStar, kAny, kDirs, kClass };
  struct Token {
    Kind kind;
    std::string literal;  // kLiteral
    size_t cls = 0;       // kClass: index into classes_
  };

  bool Run(std::string_view path, bool prefix) const;
  bool InClass(const Class& c, char32_t r) const;

  Unit unit_;
  std::vector<Token> tokens_;
  std::vector<Class> classes_;
};

// Parses the bracket class that starts at text[i] == '['.  `negators` are
// the characters that negate it right after the "[" ("^" for the ignore
// file, "!^" for rsync's patterns).  A backslash escapes the next
// character; "a-z" is a range.  On success returns the index just after the
// closing "]"; on failure (no closing bracket, a reversed range) returns 0.
// `unit` says whether the class's members are characters or bytes.
size_t ParseClass(std::string_view text, size_t i, std::string_view negators, Glob::Unit unit,
                  Glob::Class& out);

}  // namespace client
