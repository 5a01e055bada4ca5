// A command line for the device's SSH entry.
//
// ssh sends the remote command as one text; the device's entry splits it
// into words as a POSIX shell would, without expanding anything (single and
// double quotes, backslashes; see tools/ssh-entry/split.h).  JoinWords
// quotes each word so that the entry's split gives back exactly the words,
// whatever bytes they hold: a word of plain characters stays bare, any
// other is put in single quotes, a single quote inside becoming '\''.  An
// empty word is ''.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

// One word, quoted for the entry.
std::string QuoteWord(std::string_view word);

// The words, each quoted, separated by single blanks.
std::string JoinWords(const std::vector<std::string>& words);

}  // namespace client
