// The build context's ignore file (DIR/.dockerignore), read with the rules
// of the container engines' own clients, so that a context that builds
// with them sends the same files through tandrelctl:
//
//  * One pattern per line.  A line whose first byte is "#" is a comment
//    (tested before trimming, as the engines do: "  #x" is the pattern
//    "#x").  A line is trimmed of white space; empty lines are skipped.
//  * "!" first makes the line an exception (the rest trimmed again); a lone
//    "!" is an error.
//  * The pattern is cleaned as a path: repeated slashes collapse, "." and
//    ".." elements resolve, trailing slashes go, and one leading "/" goes.
//  * Syntax: "*" matches any run of characters within one path element,
//    "?" one character other than "/", "[...]" one character of a class
//    ("[^...]" negated, "a-z" ranges; never "/"), "\" escapes the next
//    character.  "**" matches any number of directories: "**/" (or "**"
//    not at the end) matches nothing or any run of elements each followed
//    by "/"; a "**" at the end matches anything, "/" included.  Every other
//    character stands for itself.  A pattern matches the whole path.
//  * A pattern matches a path when it matches the path itself or any of
//    its parent directories; the last pattern that matches decides, so an
//    exception after an exclusion brings a path back, and an exclusion
//    after an exception removes it again.
//  * A directory that is excluded is still walked when some exception could
//    match a path inside it (MayIncludeInside); otherwise nothing below it
//    is sent.
//
// Paths given to Excluded are relative to the context, slash-separated,
// cleaned, without "./" (as the context walk produces them).
//
// Thread safety: an IgnoreRules is immutable once built (Keep aside);
// Excluded and MayIncludeInside may run on many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/ignore_glob.h"

namespace client {

class IgnoreRules {
 public:
  // Reads the text of an ignore file.  A pattern that cannot be compiled (an
  // unclosed "[", a lone "!") is an error naming its line:
  //   .dockerignore line N: bad pattern "TEXT": REASON
  static base::Result<IgnoreRules> Parse(std::string_view text);

  // Adds an exception for `path` after every pattern of the file, so that
  // the path is sent whatever the file says (the Dockerfile, the ignore
  // file itself).
  void Keep(std::string_view path);

  // Whether the context path is left out.
  bool Excluded(std::string_view path) const;

  // Whether an excluded directory must still be walked because an
  // exception may match something below it.
  bool MayIncludeInside(std::string_view dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string text;  // cleaned, without "!"
    bool exception = false;
    Glob glob;
  };
  static base::Result<Pattern> Compile(std::string_view text, bool exception);

  std::vector<Pattern> patterns_;
  bool has_exceptions_ = false;
};

}  // namespace client
