// The build context: what of a directory `tandrelctl build` sends.
//
// ListContext walks DIR in byte order of names (each directory's entries
// sorted) and keeps what DIR/.dockerignore does not exclude (ignore.h).
// DIR/Dockerfile and DIR/.dockerignore are always kept.  A directory that is
// excluded is not walked unless an exception may match inside it; when one
// does, the directories above each kept path are listed too, so that they
// arrive with their own modes.  Symbolic links are listed as links (their
// targets are not followed); sockets, pipes and device files are left out,
// and so are hard links' ties (each name is a file of its own).
//
// Errors, each naming the path and what to do:
//   - DIR is not a directory, or has no Dockerfile at its top;
//   - the ignore file cannot be read or holds a bad pattern;
//   - a directory or file that would be sent cannot be read.
//
// Thread safety: ListContext touches nothing shared.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace client {

inline constexpr const char* kDockerfile = "Dockerfile";
inline constexpr const char* kIgnoreFile = ".dockerignore";

struct ContextEntry {
  std::string path;         // relative to DIR, "/"-separated, no "./"
  mode_t mode = 0;          // type and permission bits (lstat)
  uint64_t size = 0;        // regular files: bytes to send
  int64_t mtime = 0;        // seconds
  std::string link_target;  // symbolic links
};

base::Result<std::vector<ContextEntry>> ListContext(const std::string& dir);

}  // namespace client
