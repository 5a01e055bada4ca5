/*
 * Compiles rsync exclude patterns into globs and tests paths against them. The constructor turns
 * each pattern's outer slashes into flags and hands the rest to Compile. Excluded then asks
 * Matches about the directories above a path, from the top down, before the path itself.
 */
#include "client/sync_filter.h"

namespace client {
namespace {

Glob Compile(std::string_view text) {
  Glob g(Glob::Unit::kByte);
  if (text.find_first_of("*?[") == std::string_view::npos) {
    g.Literal(text);  // no wildcard: every byte, backslashes included, stands for itself
    return g;
  }
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '*') {
      size_t j = i;
      while (j < text.size() && text[j] == '*') ++j;
      // A run of stars is one token, so "***" acts like "**".
      if (j - i >= 2) g.Any();
      else g.Star();
      i = j;
    } else if (c == '?') {
      g.One();
      ++i;
    } else if (c == '[') {
      Glob::Class cls;
      // Zero marks an unclosed class; otherwise end is where reading goes on.
      size_t end = ParseClass(text, i, "!^", Glob::Unit::kByte, cls);
      if (end == 0) {  // rsync takes an unclosed "[" literally
        g.Literal("[");
        ++i;
      } else {
        g.AddClass(std::move(cls));
        i = end;
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      g.Literal(text.substr(i + 1, 1));
      i += 2;
    } else {
      g.Literal(text.substr(i, 1));
      ++i;
    }
  }
  return g;
}

}  // namespace

SyncFilter::SyncFilter(const std::vector<std::string>& patterns) {
  for (std::string_view text : patterns) {
    Pattern p;
    if (text.size() > 4 && text.ends_with("/***")) {
      text.remove_suffix(4);
      p.dir_only = true;
    }
    // A lone "/" is left for the anchor step, which empties it, and the pattern is then dropped.
    while (text.size() > 1 && text.ends_with('/')) {
      text.remove_suffix(1);
      p.dir_only = true;
    }
    if (text.starts_with('/')) {
      p.anchored = true;
      text.remove_prefix(1);
    }
    if (text.empty()) continue;
    // Tested after the trailing slashes are gone, so "build/" still matches by last element at any
    // depth.
    p.whole_path = p.anchored || text.find('/') != std::string_view::npos ||
                   text.find("**") != std::string_view::npos;
    p.glob = Compile(text);
    patterns_.push_back(std::move(p));
  }
}

bool SyncFilter::Matches(const Pattern& p, std::string_view path, bool is_dir) const {
  if (p.dir_only && !is_dir) return false;
  if (!p.whole_path) {
    size_t slash = path.rfind('/');
    return p.glob.Match(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (p.glob.Match(path)) return true;
  if (p.anchored) return false;
  // For a/b/c this tries b/c, then c.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (p.glob.Match(path.substr(slash + 1))) return true;
  }
  return false;
}

bool SyncFilter::Excluded(std::string_view path, bool is_dir) const {
  if (patterns_.empty()) return false;
  // For a/b/c this tests a and a/b as directories, so a directory-only pattern also covers the
  // files below it.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    std::string_view parent = path.substr(0, slash);
    for (const Pattern& p : patterns_) {
      if (Matches(p, parent, true)) return true;
    }
  }
  for (const Pattern& p : patterns_) {
    if (Matches(p, path, is_dir)) return true;
  }
  return false;
}

}  // namespace client
