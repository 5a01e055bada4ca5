// Durations as a user writes them on the command line: a number followed by
// s, m or h; a bare number is seconds ("90", "30s", "1.5m", "2h").
//
// Thread safety: a pure function.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace client {

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text, std::string_view flag);

}  // namespace client
