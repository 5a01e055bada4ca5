// Slash-separated paths handled as text, without asking the file system.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Cleans `path` lexically: repeated separators, "." elements and a trailing
// separator vanish; ".." removes the element before it, and at the root
// itself, while the ".." that climb above the start of a relative path stay.
// "a//b/./c/../d/" -> "a/b/d", "/../x" -> "/x", "../x" -> "../x", "" -> ".".
std::string CleanPath(std::string_view path);

}  // namespace base
