// libarchive, opened the first time a build needs it.
//
// Only `build` writes tar, and loading libarchive with the libraries that
// it needs in turn (compressors, XML, ICU) would cost every command of the
// client its start-up time.  So the client does not link it: Archive()
// opens the shared library (libarchive.so.13) once, on first use, and
// hands out the few functions that the context writer calls.  Types and
// constants come from libarchive's own headers.
//
// Thread safety: Archive() may be called from several threads at once; the
// functions are libarchive's, with libarchive's rules.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace client {

struct ArchiveApi {
  struct archive* (*write_new)();
  int (*write_set_format_gnutar)(struct archive*);
  int (*write_set_bytes_per_block)(struct archive*, int);
  int (*write_set_bytes_in_last_block)(struct archive*, int);
  int (*write_open2)(struct archive*, void*, archive_open_callback*, archive_write_callback*,
                     archive_close_callback*, archive_free_callback*);
  int (*write_header)(struct archive*, struct archive_entry*);
  la_ssize_t (*write_data)(struct archive*, const void*, size_t);
  int (*write_finish_entry)(struct archive*);
  int (*write_close)(struct archive*);
  int (*write_free)(struct archive*);
  const char* (*error_string)(struct archive*);
  void (*set_error)(struct archive*, int, const char*, ...);
  struct archive_entry* (*entry_new)();
  void (*entry_free)(struct archive_entry*);
  void (*entry_copy_pathname)(struct archive_entry*, const char*);
  void (*entry_set_mode)(struct archive_entry*, __LA_MODE_T);
  void (*entry_set_uid)(struct archive_entry*, la_int64_t);
  void (*entry_set_gid)(struct archive_entry*, la_int64_t);
  void (*entry_set_mtime)(struct archive_entry*, time_t, long);
  void (*entry_set_size)(struct archive_entry*, la_int64_t);
  void (*entry_copy_symlink)(struct archive_entry*, const char*);
};

// libarchive, loaded once; an error that says what to install when it
// cannot be loaded.
base::Result<const ArchiveApi*> Archive();

}  // namespace client
