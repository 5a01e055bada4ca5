// Other people's text (key comments, user and device ids, whatever a device
// sends) as the client shows it on a terminal: control characters, escape
// sequences and invisible or direction-changing characters as visible
// escapes, so that no such text can drive the terminal or hide what stands
// beside it.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace client {

inline std::string Shown(std::string_view text) {
  std::string q = base::Quote(text);
  return q.substr(1, q.size() - 2);
}

}  // namespace client
