// What a sync leaves out: rsync's exclude patterns, read as rsync reads
// them, so that the watch sends none of the paths that rsync's own walk of
// the tree would skip.  (rsync applies excludes while it walks; a list of
// paths handed to it with --files-from is not filtered by the excludes of
// their parent directories, so the watch filters before it hands them on.)
//
// One pattern, as --exclude takes it:
//  * a trailing "/" (or "/***") matches directories only;
//  * a leading "/" anchors the pattern at the top of the tree;
//  * a pattern with a "/" (not counting a trailing one) or "**" is matched
//    against the whole path when anchored, else against the path and every
//    tail of it that starts after a "/"; any other pattern is matched
//    against the last element only;
//  * "*" matches within one element, "**" across elements, "?" one
//    character other than "/", "[...]" a class ("!" or "^" negates); "\"
//    escapes the next character when the pattern holds a wildcard.
// A path is left out when it or any directory above it matches.
//
// Thread safety: immutable once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/ignore_glob.h"

namespace client {

// Editors' swap and temporary files, never sent in either direction.
inline const std::vector<std::string> kEditorTempPatterns = {"*.swp", "*~", ".#*", "4913"};
// Version control metadata, left out unless the user asks for it.
inline constexpr const char* kVcsPattern = ".git/";

class SyncFilter {
 public:
  explicit SyncFilter(const std::vector<std::string>& patterns);

  bool Excluded(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    Glob glob;
    bool dir_only = false;
    bool anchored = false;
    bool whole_path = false;  // false: the last element only
  };
  bool Matches(const Pattern& p, std::string_view path, bool is_dir) const;

  std::vector<Pattern> patterns_;
};

}  // namespace client
