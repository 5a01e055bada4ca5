// The key console's static files (backend/src/keys/console/), compiled into
// the executable: cmake/EmbedFiles.cmake writes their bytes into a
// generated source at build time.
//
// Thread safety: the files are constant data.
#pragma once

#include <span>
#include <string_view>

namespace tandrel {

struct EmbeddedFile {
  std::string_view name;   // the file's name, e.g. "console.js"
  std::string_view bytes;  // its whole content
};

// Every file of the console, in a fixed order.
std::span<const EmbeddedFile> ConsoleFiles();

// The content of the console file `name`; empty when there is none.
std::string_view ConsoleFile(std::string_view name);

}  // namespace tandrel
