/*
 * Fills a table of function pointers from the libarchive shared library on demand. Archive() holds
 * one lazily loaded table for the process and gives it Bind, which looks up each function by its
 * exported name. Callers get a pointer to that shared table or an error, and reach libarchive only
 * through it.
 */
#include "client/context_tar_lib.h"

#include <string>

#include "base/shared_library.h"

namespace client {
namespace {

constexpr const char* kLibrary = "libarchive.so.13";

// The chain stops at the first missing symbol and the whole load fails, so a caller never holds a
// table with some pointers unset. A function added to ArchiveApi needs its own line here.
base::Status Bind(const base::SharedLibrary& lib, ArchiveApi& a) {
  const bool all =
      lib.Bind("archive_write_new", a.write_new) &&
      lib.Bind("archive_write_set_format_gnutar", a.write_set_format_gnutar) &&
      lib.Bind("archive_write_set_bytes_per_block", a.write_set_bytes_per_block) &&
      lib.Bind("archive_write_set_bytes_in_last_block", a.write_set_bytes_in_last_block) &&
      lib.Bind("archive_write_open2", a.write_open2) && lib.Bind("archive_write_header", a.write_header) &&
      lib.Bind("archive_write_data", a.write_data) && lib.Bind("archive_write_finish_entry", a.write_finish_entry) &&
      lib.Bind("archive_write_close", a.write_close) && lib.Bind("archive_write_free", a.write_free) &&
      lib.Bind("archive_error_string", a.error_string) && lib.Bind("archive_set_error", a.set_error) &&
      lib.Bind("archive_entry_new", a.entry_new) && lib.Bind("archive_entry_free", a.entry_free) &&
      lib.Bind("archive_entry_copy_pathname", a.entry_copy_pathname) &&
      lib.Bind("archive_entry_set_mode", a.entry_set_mode) && lib.Bind("archive_entry_set_uid", a.entry_set_uid) &&
      lib.Bind("archive_entry_set_gid", a.entry_set_gid) && lib.Bind("archive_entry_set_mtime", a.entry_set_mtime) &&
      lib.Bind("archive_entry_set_size", a.entry_set_size) &&
      lib.Bind("archive_entry_copy_symlink", a.entry_copy_symlink);
  if (!all)
    return base::Fail(std::string(kLibrary) + " lacks functions the client needs; install libarchive 3.4 or later");
  return base::OK();
}

}  // namespace

// The language constructs a local static once even when several threads arrive together. The table
// lasts as long as the process, so Writer can keep a plain reference to it.
base::Result<const ArchiveApi*> Archive() {
  static base::LazyApi<ArchiveApi> archive(kLibrary, "install libarchive (Debian: libarchive13)", Bind);
  return archive.Get();
}

}  // namespace client
