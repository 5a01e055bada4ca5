/*
 * Splits a line in one pass from left to right, gathering bytes into the current word and storing
 * it at an unquoted blank or at the end. Each branch consumes its whole construct, escape or
 * quoted text, and moves the index past it.
 */
#include "split.h"

namespace sshentry {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Bytes that a backslash escapes inside double quotes.
bool EscapableInDoubleQuotes(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

}  // namespace

base::Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // true once the current word has begun, even if still empty
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == n) {  // a lone backslash at the end stays itself
        word += '\\';
        in_word = true;
        ++i;
      } else if (line[i + 1] == '\n') {  // line continuation: neither byte remains
        // in_word stays as it was, so a continuation between blanks creates no empty word.
        i += 2;
      } else {
        word += line[i + 1];
        in_word = true;
        i += 2;
      }
      continue;
    }
    if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return base::Fail("unterminated single quote");
      // Appending lets quoted text join its neighbours: a'b c'd becomes the single word "ab cd".
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      // Set before any byte is read, so "" still yields an empty word.
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && EscapableInDoubleQuotes(line[i + 1])) {
          if (line[i + 1] != '\n') word += line[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) return base::Fail("unterminated double quote");
      continue;
    }
    word += c;
    in_word = true;
    ++i;
  }
  // Stores a last word that no blank followed.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace sshentry
