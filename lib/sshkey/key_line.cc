/*
 * Splits one authorized keys line into type, blob and comment, and stops with a reason at the
 * first step that fails. ReadKeyLine moves an index through the text with SkipBlanks and WordEnd,
 * decodes the second word with DecodeBase64, and lets CanonicalBlob judge the decoded bytes
 * against the type word. HasControlBytes stands apart: ReadKeyLine does not call it.
 */
#include "sshkey/key_line.h"

#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "sshkey/wire.h"

namespace sshkey {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The white space of the C locale, which the server's base64 decoder skips.
bool Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Standard base64 with "=" padding; white space anywhere is skipped, a
// partial last group without padding and non-zero bits left over by the
// padding are refused.
std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int state = 0;  // sextets in `acc`
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (Space(c)) continue;
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // `acc` is cleared after four sextets, so it holds at most 24 bits. "TWFu" gives 19, 22, 5,
    // 46, which is 0x4D616E, and the casts below cut out the bytes "Man".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++state == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      state = 0;
    }
  }
  if (i == in.size()) {
    if (state != 0) return std::nullopt;
    return out;
  }
  // At the first "=": two sextets need "==", three need "=".
  if (state < 2) return std::nullopt;
  ++i;
  if (state == 2) {
    while (i < in.size() && Space(in[i])) ++i;
    if (i == in.size() || in[i] != '=') return std::nullopt;
    ++i;
  }
  for (; i < in.size(); ++i) {
    if (!Space(in[i])) return std::nullopt;
  }
  // Two sextets are 12 bits, one byte and four spare bits. "TQ==" gives 0x4D0 and yields 0x4D;
  // "TR==" gives 0x4D1 and is refused, so one byte string has one sextet spelling.
  if (state == 2) {
    if (acc & 0xF) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    // Three sextets are 18 bits, two bytes and two spare bits: "TWE=" gives 0x13584, which yields
    // 0x4D and 0x61.
    if (acc & 0x3) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && Blank(text[i])) ++i;
  return i;
}

size_t WordEnd(std::string_view text, size_t i) {
  while (i < text.size() && !Blank(text[i])) ++i;
  return i;
}

}  // namespace

base::Result<KeyLine> ReadKeyLine(std::string_view line) {
  const std::string_view text = line.substr(0, line.find('\0'));
  const size_t type_start = SkipBlanks(text, 0);
  if (type_start == text.size()) return base::Fail("the line is empty");
  if (text[type_start] == '#') return base::Fail("the line is a comment");
  const size_t type_end = WordEnd(text, type_start);
  const std::string_view type = text.substr(type_start, type_end - type_start);
  // Tested before the type, so a line of one word gets this message even when the word is no key
  // type.
  if (type_end == text.size()) return base::Fail("the line holds no key after its first word");
  if (!IsKeyType(type)) return base::Fail("unknown key type " + base::Quote(type));
  const size_t blob_start = SkipBlanks(text, type_end);
  if (blob_start == text.size()) return base::Fail("the line holds no key after its type");
  const size_t blob_end = WordEnd(text, blob_start);
  auto blob = DecodeBase64(text.substr(blob_start, blob_end - blob_start));
  if (!blob) return base::Fail("the key is not base64");
  // The canonical bytes are dropped here; the call serves only as a check. KeyLine keeps the blob
  // as written, so a caller that needs the canonical form must call CanonicalBlob itself.
  if (auto canonical = CanonicalBlob(type, *blob); !canonical) return base::Fail(canonical.error());
  return KeyLine{std::string(type), std::move(*blob), std::string(text.substr(SkipBlanks(text, blob_end)))};
}

bool HasControlBytes(std::string_view trimmed) {
  for (const char c : trimmed) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // without this cast, and UTF-8 comments would be flagged.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
  }
  return false;
}

}  // namespace sshkey
