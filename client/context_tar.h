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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/build_context.h"

namespace client {

// The number of bytes that WriteContextTar writes for these entries.
base::Result<uint64_t> ContextTarSize(const std::vector<ContextEntry>& entries);

// Where the stream goes: called with each block in order; an error ends
// the stream with that error (the reader went away).
using TarWriter = std::function<base::Status(std::string_view block)>;

// Writes the entries of `dir` as a tar stream through `write`.  A file that
// cannot be opened any more (removed meanwhile) ends it with an error too.
base::Status WriteContextTar(const std::string& dir, const std::vector<ContextEntry>& entries,
                             const TarWriter& write);

// A TarWriter onto a file descriptor (a file, a pipe).  The process ignores
// SIGPIPE, so that a reader that leaves is an error rather than a signal.
TarWriter FdWriter(int fd);

}  // namespace client
