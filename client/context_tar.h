// The build context as a tar stream, written with libarchive.
//
// The stream is in GNU tar's format, which the device's tar reads natively:
// long names and link targets in its own extension records, names and
// targets as their bytes whatever the locale (no character set conversion,
// no header that another reader would warn about).  Symbolic links go as
// links; permission bits and modification times (whole seconds) as they
// are; owners as 0:0 without names, as the engines' clients send them.  It
// ends with the two zero blocks of a tar archive and is not padded beyond
// them.
//
// The caller learns the stream's exact size before it is written
// (ContextTarSize, which reads no file data), so that an upload bar can
// show a percentage; a file that grows or shrinks between the two calls is
// cut or padded with zeros to the size that was listed, so the size holds.
//
// Memory: one read buffer and libarchive's block; file data streams
// through, whatever the context's size.
//
// Thread safety: the functions share nothing; each may run on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/build_context.h"

namespace client {

// The number of bytes that WriteContextTar writes for these entries.
base::Result<uint64_t> ContextTarSize(const std::vector<ContextEntry>& entries);

// Writes the entries of `dir` as a tar stream to `fd`, calling `progress`
// (when set) with the bytes written so far after each write.  A write error
// (the reader went away) ends the stream with that error; the caller
// ignores SIGPIPE so that a reader that leaves is such an error.  A file
// that cannot be opened any more (removed meanwhile) ends it too.
base::Status WriteContextTar(const std::string& dir, const std::vector<ContextEntry>& entries, int fd,
                             const std::function<void(uint64_t)>& progress = {});

}  // namespace client
