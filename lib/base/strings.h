// Text helpers shared by every subsystem.
//
// Texts are byte strings that are usually, but not necessarily, UTF-8.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// True for the Unicode white space set: "\t\n\v\f\r ", U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Removes leading and trailing white space (IsSpace).  Bytes that are not
// valid UTF-8 are never white space.
std::string_view Trim(std::string_view s);

// One decoded UTF-8 sequence: the code point and its length in bytes.  An
// invalid sequence decodes as {U+FFFD, 1}; decoding an empty text gives
// {U+FFFD, 0}.
struct Rune {
  char32_t value;
  size_t size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune DecodeRune(std::string_view s);
Rune DecodeLastRune(std::string_view s);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// The %q form of a text: double quotes with backslash escapes.  \a \b \f \n
// \r \t \v \\ \" use their short escapes; other control bytes and invalid
// UTF-8 bytes are written \xHH; printable characters stay as they are; other
// non-printable characters are written \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);

// True when r is printable in the sense of Quote: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// `text` made safe to show on a terminal or a page: every character that
// IsConcealing names is written as a visible escape, "\xHH" (two upper-case
// hex digits) for a control character below U+0080 and for each byte that
// is not valid UTF-8, "\u{HHHH}" (four to six upper-case hex digits) for the
// others; everything else, the backslash included, stays as it is.  So no
// escape sequence reaches a terminal, and no text can hide, reorder or push
// away what stands beside it.  The key console does the same in its script.
std::string Visible(std::string_view text);

// The characters that Visible escapes: control characters (C0, DEL, C1),
// white space other than the ASCII space, format characters (bidi controls
// and isolates, zero-width characters, soft hyphen, tags, ...), variation
// selectors, characters that render blank (U+2800, U+3164, U+115F, U+1160,
// U+FFA0, ...), surrogates, private use characters and non-characters.
bool IsConcealing(char32_t r);

}  // namespace base
