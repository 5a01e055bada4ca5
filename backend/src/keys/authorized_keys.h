// The key service's authorized keys file: adding and removing keys.
//
// The file is a sequence of lines.  A line ends at a line feed; a carriage
// return right before the line feed is not part of the line; the last line
// needs no line feed.  Lines have no length limit: a line of any length is
// read in full.  Lines are compared with a key after both are trimmed
// (base::Trim).
//
// A key is valid for the service when it is at least four bytes long, begins
// with "ssh-" and, trimmed, holds no line feed: a key text is one line of the
// file, and a key spread over several lines could be added but never found
// or removed again.  A key is added only when, trimmed, it also holds no
// other control byte (sshkey::HasControlBytes): the SSH server skips a
// vertical tab, form feed or carriage return inside a key's base64 where
// other readers of the line split it, so such a line could admit another key
// than the one it seems to hold.  Removal keeps the plain rule, so that any
// such line already in the file can be removed.
//
// Each operation reads the whole file and, when it changes it, replaces the
// whole file with ReplaceFileContent (whole_file.h), so a crash or a full
// disk never leaves a truncated file.  Neither operation creates the file.
//
// Thread safety: the operations of this header, on any path, run one at a
// time within the process, so that concurrent changes never undo one
// another.  Other processes take no part in that ordering.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tandrel/settings.h"

namespace tandrel {

// The lines of `content` as described above.
std::vector<std::string_view> SplitLines(std::string_view content);

// True when the service accepts `key` (see above).
bool IsValidServiceKey(std::string_view key);

// The error of a key that the service does not take.
inline constexpr std::string_view kInvalidPublicKey = "invalid public key";

// Makes sure that `key` is a line of the file.  An invalid key, or one with
// control bytes, fails with "invalid public key" without reading the file.  A key already present
// (compared trimmed) changes nothing.  Otherwise the new content is the old
// content exactly as read, a line feed, `key` exactly as given, a line feed.
base::Status addPublicKeyToAuthorized(std::string_view key,
                                      const std::string& path = std::string(paths::ServiceAuthorizedKeys));

// Makes sure that no line of the file equals `key`.  An invalid key fails
// with "invalid public key" without reading the file.  When no line equals
// the key the file is left byte for byte as it was; otherwise it is
// rewritten as its other lines, trimmed, without blank lines, each followed
// by one line feed.
base::Status delPublicKeyFromAuthorized(std::string_view key,
                                        const std::string& path = std::string(paths::ServiceAuthorizedKeys));

// The whole content of the file, read in step with the two operations above.
base::Result<std::string> ReadAuthorizedKeys(const std::string& path = std::string(paths::ServiceAuthorizedKeys));

}  // namespace tandrel
