/*
 * Matches paths by running a list of tokens over sets of offsets instead of backtracking. The
 * appending methods build tokens_, with bracket classes kept in classes_ and referred to by index.
 * Match and MatchPrefix both go through Run, which carries the reachable offsets from one token to
 * the next; prefix mode only adds ways to succeed early. ParseClass is the separate text reader
 * that fills a Class for AddClass.
 */
#include "client/ignore_glob.h"

#include "base/strings.h"

namespace client {

void Glob::Literal(std::string_view bytes) {
  if (bytes.empty()) return;
  // Neighbouring literals are merged, so that text appended byte by byte costs one pass over the
  // offsets instead of one per byte.
  if (!tokens_.empty() && tokens_.back().kind == Kind::kLiteral) {
    tokens_.back().literal.append(bytes);
    return;
  }
  tokens_.push_back({Kind::kLiteral, std::string(bytes), 0});
}

void Glob::One() { tokens_.push_back({Kind::kOne, {}, 0}); }
void Glob::Star() { tokens_.push_back({Kind::kStar, {}, 0}); }
void Glob::Any() { tokens_.push_back({Kind::kAny, {}, 0}); }
void Glob::Dirs() { tokens_.push_back({Kind::kDirs, {}, 0}); }

void Glob::AddClass(Class c) {
  classes_.push_back(std::move(c));
  tokens_.push_back({Kind::kClass, {}, classes_.size() - 1});
}

bool Glob::InClass(const Class& c, char32_t r) const {
  // Tested before the negation is applied; otherwise "[^a]" would match a slash.
  if (r == '/') return false;
  bool in = false;
  for (const auto& [lo, hi] : c.ranges) {
    if (r >= lo && r <= hi) {
      in = true;
      break;
    }
  }
  return in != c.negated;
}

bool Glob::Match(std::string_view path) const { return Run(path, false); }
bool Glob::MatchPrefix(std::string_view path) const { return Run(path, true); }

// The set of path offsets reachable after each token, advanced token by
// token.  `reach[p]` is true when the tokens so far can consume exactly
// path[0:p].
bool Glob::Run(std::string_view path, bool prefix) const {
  const size_t n = path.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  if (prefix && n == 0) return true;
  for (const Token& t : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (t.kind) {
      case Kind::kLiteral:
        for (size_t p = 0; p <= n; ++p) {
          if (!reach[p]) continue;
          // Near the end of the path substr gives a shorter piece, which cannot equal the literal,
          // so the index set below stays within n.
          if (path.substr(p, t.literal.size()) == t.literal) {
            next[p + t.literal.size()] = 1;
          } else if (prefix && p + t.literal.size() > n &&
                     t.literal.compare(0, n - p, path.substr(p)) == 0) {
            // For example, path "docs/" and literal "docs/a.md" from offset 0: 9 exceeds 5, and
            // the first 5 bytes agree.
            return true;  // the path ends inside this literal
          }
        }
        break;
      case Kind::kOne:
      case Kind::kClass:
        for (size_t p = 0; p < n; ++p) {
          if (!reach[p]) continue;
          base::Rune r = unit_ == Unit::kByte ? base::Rune{static_cast<unsigned char>(path[p]), 1}
                                              : base::DecodeRune(path.substr(p));
          bool ok = t.kind == Kind::kOne ? r.value != '/' : InClass(classes_[t.cls], r.value);
          if (ok) next[p + r.size] = 1;
        }
        break;
      case Kind::kStar:
        for (size_t p = 0; p <= n; ++p) {
          if (!reach[p]) continue;
          for (size_t q = p; q <= n; ++q) {
            if (next[q]) break;  // already reached from an earlier start, and so is the rest
            next[q] = 1;
            // The offset is marked before this test, so the run may end in front of a slash but
            // not cross it: in "ab/c", starting at 0, it marks 0, 1 and 2.
            if (q == n || path[q] == '/') break;
          }
        }
        break;
      case Kind::kAny:
        for (size_t p = 0; p <= n; ++p) {
          if (!reach[p]) continue;
          for (size_t q = p; q <= n; ++q) next[q] = 1;
          // The first reached offset already covers what later ones could add.
          break;
        }
        break;
      case Kind::kDirs: {
        // Nothing keeps every reached offset; a run ending in "/" reaches
        // every offset after a slash beyond the first reached one.
        size_t first = n + 1;
        for (size_t p = 0; p <= n; ++p) {
          if (!reach[p]) continue;
          next[p] = 1;
          if (first > n) first = p;
        }
        // With only offset 0 reached in "a/b/c", the new set is 0, 2 and 4.
        for (size_t q = first; q < n; ++q) {
          if (path[q] == '/') next[q + 1] = 1;
        }
        break;
      }
    }
    for (size_t p = 0; p <= n; ++p) any |= next[p] != 0;
    if (!any) return false;
    reach.swap(next);
    // The path is used up here, and the remaining tokens are left to whatever text would follow
    // it.
    if (prefix && reach[n]) return true;
  }
  return reach[n] != 0;
}

size_t ParseClass(std::string_view text, size_t i, std::string_view negators, Glob::Unit unit,
                  Glob::Class& out) {
  out = {};
  ++i;  // '['
  if (i < text.size() && negators.find(text[i]) != std::string_view::npos) {
    out.negated = true;
    ++i;
  }
  bool first = true;
  auto next_char = [&](char32_t& r) -> bool {
    if (i < text.size() && text[i] == '\\') ++i;
    if (i >= text.size()) return false;
    base::Rune d = unit == Glob::Unit::kByte ? base::Rune{static_cast<unsigned char>(text[i]), 1}
                                             : base::DecodeRune(text.substr(i));
    r = d.value;
    i += d.size;
    return true;
  };
  while (true) {
    if (i >= text.size()) return 0;
    // A "]" right after the opening or the negator is a member, not the end: "[]a]" holds "]" and
    // "a".
    if (text[i] == ']' && !first) return i + 1;
    first = false;
    char32_t lo;
    if (!next_char(lo)) return 0;
    char32_t hi = lo;
    // A "-" just before the closing bracket is a plain member, so "[a-]" holds "a" and "-".
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      if (!next_char(hi)) return 0;
      if (hi < lo) return 0;
    }
    out.ranges.emplace_back(lo, hi);
  }
}

}  // namespace client
