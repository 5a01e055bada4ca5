// One authorized keys line read as the SSH server reads it.
//
// The server skips leading spaces and tabs, takes the type word up to the
// first space or tab, skips spaces and tabs, takes the base64 word up to the
// next space or tab, and decodes that word with a decoder that skips the
// white-space bytes " \t\n\v\f\r" anywhere in it.  Only spaces and tabs
// separate the words: a vertical tab, form feed or carriage return inside
// the base64 word is skipped, not taken as the word's end.  The line ends at
// its first NUL byte, as the server's C strings do.  What follows the base64
// word and its spaces and tabs is the comment, which the server ignores.
//
// Reading a line this way is what every display of a key must do, so that
// the type, comment and fingerprint shown are those of the key the server
// admits.  A line whose first word is not a key type is not read (the
// server would then take that word as key options; no options begin with
// "ssh-", so it admits no key from a line that the key service writes).
//
// The key types and blob rules are those of wire.h.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sshkey {

struct KeyLine {
  std::string type;     // the type word, as written
  std::string blob;     // the decoded base64 word, as written
  std::string comment;  // the rest of the line, possibly empty
};

// `line` read as above; an error saying why when the server would read no
// key from it.
base::Result<KeyLine> ReadKeyLine(std::string_view line);

// True when `trimmed` holds a byte below 0x20 other than tab, or 0x7F.  The
// service writes no such key into the authorized keys file: the server and
// a reader of the file would not see the same line.
bool HasControlBytes(std::string_view trimmed);

}  // namespace sshkey
