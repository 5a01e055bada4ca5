// Whole-file reads and whole writes to file descriptors.
//
// Error texts name the operation and the path: "open PATH: <reason>",
// "read PATH: <reason>", with the C library's reason text.
//
// Thread safety: ReadFile, ReadAll and WriteFileAtomically touch no shared
// state (concurrent writers of one file each leave a whole content; the
// last rename wins).  WriteStdout
// serialises its callers, so every call lands as one piece even when
// several threads write at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// All bytes of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// All bytes readable from `fd` until end of file; `name` names the source
// in the error: "read NAME: <reason>".
Result<std::string> ReadAll(int fd, std::string_view name);

// Makes `content` the whole content of the file at `path`, with permission
// bits `mode`: written to a temporary file beside it (PATH.tmp-XXXXXX),
// synced, renamed over `path`, and the directory synced.  A crash leaves
// the old content or the new one, never a mix; on failure the temporary
// file is removed.  Errors name the operation and the path.
Status WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

// Writes all of `s` to `fd`, retrying short writes; gives up silently on an
// error (the reader went away).
void WriteAll(int fd, std::string_view s);

// WriteAll to standard output under a process-wide lock.  Unbuffered, so
// what a command writes lands before anything written after it returns.
void WriteStdout(std::string_view s);

}  // namespace base
