/*
 * Turns a list of words into one command line by quoting each word on its own and joining the
 * results with blanks.
 */
#include "client/words.h"

namespace client {
namespace {

// Bytes that mean nothing to the entry's splitter, nor to a reader.
bool Plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == ':' || c == ',' || c == '@' || c == '%' || c == '+' || c == '=';
}

}  // namespace

std::string QuoteWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && Plain(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // Empty only before the first word, since even an empty word is quoted to ''.
    if (!out.empty()) out += ' ';
    out += QuoteWord(w);
  }
  return out;
}

}  // namespace client
