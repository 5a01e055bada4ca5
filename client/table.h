// A table for the terminal: rows of columns, each column as wide as its
// widest cell (in bytes) and two blanks apart; the blanks that would end a
// line are left out.  Rows may have fewer cells than others.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <vector>

namespace client {

// The rows, one line each, every line ending in a newline.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace client
