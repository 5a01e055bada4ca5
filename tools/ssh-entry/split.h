// Splitting a command line into words the way a POSIX shell does, without
// any expansion or evaluation.
//
// Words are separated by unquoted blanks (space, tab, line feed).  Quoting
// works as in the shell:
//   - a backslash outside quotes takes the next byte literally; a backslash
//     before a line feed joins the lines (both bytes vanish); a backslash at
//     the very end stays a backslash;
//   - single quotes take everything up to the next single quote literally;
//   - inside double quotes a backslash escapes only $ ` " \ and a line feed
//     (which vanishes with it); before any other byte it stays a backslash.
// Quotes may start or end in the middle of a word, and an empty quoted text
// is a word of its own ('' is one empty word).
//
// Nothing else is special: $, `, *, ?, ~, #, ;, |, &, <, >, ( and ) are plain
// bytes.  No variable, command, tilde or path name is expanded, no operator
// or comment is recognised, so a command line can never make anything run.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sshentry {

// The words of `line`; an unterminated quote is an error.
base::Result<std::vector<std::string>> SplitWords(std::string_view line);

}  // namespace sshentry
