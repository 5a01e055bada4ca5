#include "client/context_tar_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace client {
namespace {

constexpr const char* kLibrary = "libarchive.so.13";

template <typename F>
bool Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

}  // namespace

base::Result<const ArchiveApi*> Archive() {
  static ArchiveApi api;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      error = std::string("cannot load ") + kLibrary + " (" + (why ? why : "unknown") +
              "); install libarchive (Debian: libarchive13)";
      return;
    }
    ArchiveApi& a = api;
    const bool all =
        Bind(lib, "archive_write_new", a.write_new) &&
        Bind(lib, "archive_write_set_format_gnutar", a.write_set_format_gnutar) &&
        Bind(lib, "archive_write_set_bytes_per_block", a.write_set_bytes_per_block) &&
        Bind(lib, "archive_write_set_bytes_in_last_block", a.write_set_bytes_in_last_block) &&
        Bind(lib, "archive_write_open2", a.write_open2) && Bind(lib, "archive_write_header", a.write_header) &&
        Bind(lib, "archive_write_data", a.write_data) &&
        Bind(lib, "archive_write_finish_entry", a.write_finish_entry) &&
        Bind(lib, "archive_write_close", a.write_close) && Bind(lib, "archive_write_free", a.write_free) &&
        Bind(lib, "archive_error_string", a.error_string) && Bind(lib, "archive_set_error", a.set_error) &&
        Bind(lib, "archive_entry_new", a.entry_new) && Bind(lib, "archive_entry_free", a.entry_free) &&
        Bind(lib, "archive_entry_copy_pathname", a.entry_copy_pathname) &&
        Bind(lib, "archive_entry_set_mode", a.entry_set_mode) && Bind(lib, "archive_entry_set_uid", a.entry_set_uid) &&
        Bind(lib, "archive_entry_set_gid", a.entry_set_gid) &&
        Bind(lib, "archive_entry_set_mtime", a.entry_set_mtime) &&
        Bind(lib, "archive_entry_set_size", a.entry_set_size) &&
        Bind(lib, "archive_entry_copy_symlink", a.entry_copy_symlink);
    if (!all) error = std::string(kLibrary) + " lacks functions the client needs; install libarchive 3.4 or later";
  });
  if (!error.empty()) return base::Fail(error);
  return &api;
}

}  // namespace client
