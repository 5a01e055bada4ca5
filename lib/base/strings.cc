#include "base/strings.h"

#include <fmt/format.h>

namespace base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t min, r;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 2; min = 0x80; r = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 3; min = 0x800; r = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 4; min = 0x10000; r = b0 & 0x07; }
  else return {kRuneError, 1};
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  // Back up over at most three continuation bytes to a start byte, then check
  // that the sequence from there decodes to exactly the rest of the text.
  size_t end = s.size();
  size_t start = end - 1;
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s.substr(start));
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.size == 1) break;
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (r.value == kRuneError && r.size == 1) break;
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD) return false;                           // soft hyphen (format)
  if (IsSpace(r)) return false;                          // spaces other than ' '
  if (r >= 0x200B && r <= 0x200F) return false;          // format characters
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;          // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;          // private use
  if (r >= 0xF0000) return false;                        // private use planes
  if ((r & 0xFFFE) == 0xFFFE) return false;              // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;        // tags
  if (r > 0x10FFFF) return false;
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(r.size);
    switch (r.value) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (IsPrint(r.value)) {
      AppendRune(out, r.value);
    } else if (r.value < ' ' || r.value == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
    } else if (r.value < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.value));
    }
  }
  out.push_back('"');
  return out;
}

namespace {

struct Range {
  char32_t first, last;
};

// Sorted, not overlapping.  The key console's script holds the same table.
constexpr Range kConcealing[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x0600, 0x0605},
    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x2800, 0x2800}, {0x3000, 0x3000}, {0x3164, 0x3164},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsConcealing(char32_t r) {
  if ((r & 0xFFFE) == 0xFFFE) return true;  // the non-characters at the end of each plane
  for (const Range& range : kConcealing) {
    if (r < range.first) return false;
    if (r <= range.last) return true;
  }
  return r > 0x10FFFF;
}

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    if (r.value == kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
    } else if (r.value < 0x80 && IsConcealing(r.value)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(r.value));
    } else if (IsConcealing(r.value)) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(r.value));
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace base
