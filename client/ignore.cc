/*
 * Decides which paths of a build context are left out. Parse turns each usable line into a Pattern
 * with a compiled Glob, in file order, and Keep appends exceptions after them. Excluded replays
 * that order to find the outcome for one path, while MayIncludeInside looks at the exceptions
 * alone. Because later patterns win, Keep belongs after Parse and before the queries.
 */
#include "client/ignore.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"

namespace client {

base::Result<IgnoreRules::Pattern> IgnoreRules::Compile(std::string_view text, bool exception) {
  Pattern p;
  p.text = std::string(text);
  p.exception = exception;
  Glob& g = p.glob;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '*') {
      if (i + 1 < n && text[i + 1] == '*') {
        i += 2;
        if (i < n && text[i] == '/') ++i;
        if (i == n) {
          g.Any();
        } else {
          g.Dirs();
        }
      } else {
        g.Star();
        ++i;
      }
    } else if (c == '?') {
      g.One();
      ++i;
    } else if (c == '\\') {
      if (i + 1 < n) {
        size_t len = base::DecodeRune(text.substr(i + 1)).size;
        g.Literal(text.substr(i + 1, len));
        i += 1 + len;
      } else {
        g.Literal("\\");
        ++i;
      }
    } else if (c == '[') {
      Glob::Class cls;
      size_t end = ParseClass(text, i, "^", Glob::Unit::kCharacter, cls);
      if (end == 0) return base::Fail("unclosed or malformed character class");
      g.AddClass(std::move(cls));
      i = end;
    } else {
      // Bytes go in one at a time; Literal joins them, so a multi-byte character ends up whole in
      // one token.
      g.Literal(text.substr(i, 1));
      ++i;
    }
  }
  return p;
}

base::Result<IgnoreRules> IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (line_no == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);  // a byte order mark
    if (!raw.empty() && raw[0] == '#') continue;
    std::string_view line = base::Trim(raw);
    if (line.empty()) continue;
    bool exception = false;
    if (line[0] == '!') {
      exception = true;
      line = base::Trim(line.substr(1));
      if (line.empty()) {
        return base::Fail(fmt::format(".dockerignore line {}: bad pattern {}: a lone \"!\" excepts nothing",
                                      line_no, base::Quote(raw)));
      }
    }
    std::string cleaned = base::CleanPath(line);
    // "/src" becomes "src", since context paths have no leading slash; a lone "/" is kept.
    if (cleaned.size() > 1 && cleaned[0] == '/') cleaned.erase(0, 1);
    auto p = Compile(cleaned, exception);
    if (!p) {
      return base::Fail(fmt::format(".dockerignore line {}: bad pattern {}: {}", line_no, base::Quote(raw),
                                    p.error().text()));
    }
    rules.has_exceptions_ |= exception;
    rules.patterns_.push_back(std::move(*p));
  }
  return rules;
}

void IgnoreRules::Keep(std::string_view path) {
  std::string cleaned = base::CleanPath(path);
  Pattern p;
  p.text = cleaned;
  p.exception = true;
  // Added as a literal, so a "*" or "[" in the file name matches only itself.
  p.glob.Literal(cleaned);
  has_exceptions_ = true;
  patterns_.push_back(std::move(p));
}

bool IgnoreRules::Excluded(std::string_view path) const {
  bool excluded = false;
  for (const Pattern& p : patterns_) {
    // Only a pattern that would flip the outcome needs a test.
    if (p.exception != excluded) continue;
    bool match = p.glob.Match(path);
    // Tries the parents from the top: for "a/b/c" these are "a", then "a/b". With the patterns
    // "docs" and "!docs/a.md", the path "docs/a.md" is first excluded through "docs" and then
    // brought back.
    for (size_t slash = path.find('/'); !match && slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      match = p.glob.Match(path.substr(0, slash));
    }
    if (match) excluded = !p.exception;
  }
  return excluded;
}

bool IgnoreRules::MayIncludeInside(std::string_view dir) const {
  if (!has_exceptions_) return false;
  // The slash limits the question to paths below the directory: for "docs", "!docs/a.md" answers
  // yes and "!docs2/x" does not. Pattern order is ignored, so a yes can lead to a walk that finds
  // nothing to send.
  std::string inside = std::string(dir) + "/";
  for (const Pattern& p : patterns_) {
    if (p.exception && p.glob.MatchPrefix(inside)) return true;
  }
  return false;
}

}  // namespace client
