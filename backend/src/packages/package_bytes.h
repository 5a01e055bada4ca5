// PackageBytes: a package held once in memory, read-only after loading.
//
// The bytes live in one anonymous memory mapping.  While a stream of unknown
// length is read, the mapping grows by remapping its pages in place, never by
// copying them, so loading a package of N bytes from a pipe keeps about N
// bytes resident (plus one page), not the 2N or 3N a growing string needs at
// each reallocation.  Once loaded, the pages are made read-only: whoever
// holds the object may hand out pointers into it for as long as it lives.
//
// Thread safety: a loaded PackageBytes is immutable; any number of threads
// may read it at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandrel {

class PackageBytes {
 public:
  ~PackageBytes();
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;

  // Reads `fd` from its current offset until end of file.  `name` only
  // names the source in error texts ("read NAME: REASON").  The descriptor
  // is neither closed nor otherwise changed.
  static base::Result<std::shared_ptr<const PackageBytes>> ReadFd(int fd, std::string_view name);

  // Reads the whole file at `path`.  Errors: "open PATH: REASON",
  // "read PATH: REASON".
  static base::Result<std::shared_ptr<const PackageBytes>> ReadFile(const std::string& path);

  // Holds a copy of `bytes` (tests and small callers).
  static std::shared_ptr<const PackageBytes> FromString(std::string_view bytes);

  // The bytes; data() is null when size() is 0.
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  PackageBytes() = default;

  char* data_ = nullptr;  // start of the mapping, or null
  size_t size_ = 0;       // bytes of package
  size_t mapped_ = 0;     // bytes mapped (a multiple of the page size)
};

}  // namespace tandrel
