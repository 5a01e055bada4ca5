/*
 * Turns a list of context entries into a tar stream, or into the byte count of that stream. Both
 * paths drive the same Writer, whose libarchive handle pushes finished blocks through WriteBlock
 * into a Sink; a Sink without a TarWriter only counts. For each entry the order is header, data,
 * finish, and Close must come last because it emits the end of the archive. A failure of the
 * TarWriter is kept in the Sink and comes back to the caller in place of libarchive's own message.
 */
#include "client/context_tar.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "client/context_tar_lib.h"

namespace client {
namespace {

// 64 KiB writes into the channel; tar's 512-byte records are unchanged.
constexpr int kBlockBytes = 64 * 1024;
constexpr size_t kReadBytes = 256 * 1024;

// Rounds up to tar's 512-byte records: 0 stays 0, 1 and 512 give 512, 700 gives 1024.
uint64_t Padded(uint64_t n) { return (n + 511) / 512 * 512; }

struct Sink {
  const ArchiveApi* api = nullptr;
  const TarWriter* write = nullptr;  // null: count only
  uint64_t written = 0;
  base::Status error = base::OK();
};

// libarchive calls this with each full block and with the rest at close. The Status is stored in
// the sink because libarchive can carry only an error number and a text; -1 makes the running
// libarchive call fail, and Writer::Error then returns the stored one. Bytes count only once they
// were accepted.
la_ssize_t WriteBlock(struct archive* a, void* client, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(client);
  if (s->write != nullptr) {
    s->error = (*s->write)(std::string_view(static_cast<const char*>(buf), n));
    if (!s->error) {
      s->api->set_error(a, EIO, "%s", s->error.error().text().c_str());
      return -1;
    }
  }
  s->written += n;
  return static_cast<la_ssize_t>(n);
}

// A libarchive writer and its sink, freed together.
class Writer {
 public:
  // Keeps the pointer `write`, so the TarWriter must outlive the Writer. The Writer is on the heap
  // because libarchive holds the address of sink_, which must not move after write_open2.
  static base::Result<std::unique_ptr<Writer>> Open(const TarWriter* write) {
    auto api = Archive();
    if (!api) return base::Fail(api.error());
    std::unique_ptr<Writer> w(new Writer(*api));
    w->sink_.api = *api;
    w->sink_.write = write;
    if (w->a_ == nullptr) return base::Fail("libarchive: out of memory");
    const ArchiveApi& x = **api;
    if (x.write_set_format_gnutar(w->a_) != ARCHIVE_OK || x.write_set_bytes_per_block(w->a_, kBlockBytes) != ARCHIVE_OK ||
        x.write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
        x.write_open2(w->a_, &w->sink_, nullptr, WriteBlock, nullptr, nullptr) != ARCHIVE_OK) {
      return base::Fail(w->Error("open").error());
    }
    return w;
  }
  // Runs before the members are destroyed, so sink_ is still there if freeing the handle flushes a
  // block through WriteBlock.
  ~Writer() {
    if (a_ != nullptr) api_.write_free(a_);
  }

  // The header of `e`, with `size` as the size of a regular file's data.
  base::Status Header(const ContextEntry& e, uint64_t size) {
    struct archive_entry* h = api_.entry_new();
    api_.entry_copy_pathname(h, e.path.c_str());
    api_.entry_set_mode(h, e.mode);
    api_.entry_set_uid(h, 0);
    api_.entry_set_gid(h, 0);
    api_.entry_set_mtime(h, e.mtime, 0);
    // Anything but a regular file has no data in the stream, so a nonzero size here would announce
    // bytes that never come.
    api_.entry_set_size(h, S_ISREG(e.mode) ? static_cast<la_int64_t>(size) : 0);
    if (S_ISLNK(e.mode)) api_.entry_copy_symlink(h, e.link_target.c_str());
    const int rc = api_.write_header(a_, h);
    api_.entry_free(h);
    return rc == ARCHIVE_OK ? base::OK() : Error(e.path);
  }
  base::Status Data(const char* p, size_t n, std::string_view what) {
    return api_.write_data(a_, p, n) < 0 ? Error(what) : base::OK();
  }
  // Fills data that fell short of the header's size with zeros, then pads to the record boundary,
  // so the next header starts where a reader expects it.
  base::Status FinishEntry(std::string_view what) {
    return api_.write_finish_entry(a_) == ARCHIVE_OK ? base::OK() : Error(what);
  }
  base::Status Close() { return api_.write_close(a_) == ARCHIVE_OK ? base::OK() : Error("end"); }
  uint64_t written() const { return sink_.written; }

 private:
  explicit Writer(const ArchiveApi* api) : api_(*api), a_(api->write_new()) {}

  // The sink's error when it failed (the reader went away), else libarchive's.
  base::Status Error(std::string_view what) {
    if (!sink_.error) return sink_.error;
    const char* msg = api_.error_string(a_);
    return base::Fail(fmt::format("writing the build context ({}): {}", what, msg ? msg : "unknown error"));
  }

  const ArchiveApi& api_;
  struct archive* a_;
  Sink sink_;
};

}  // namespace

base::Result<uint64_t> ContextTarSize(const std::vector<ContextEntry>& entries) {
  // The headers are written for real, with every size 0 (in GNU's format
  // the size never changes a header's length); the data is counted.
  auto w = Writer::Open(nullptr);
  if (!w) return base::Fail(w.error());
  uint64_t data = 0;
  for (const ContextEntry& e : entries) {
    // One 700-byte file with a short name: 512 for the header, 1024 for the padded data and 1024
    // for the two end blocks that Close adds, 2560 in all.
    if (auto st = (*w)->Header(e, 0); !st) return base::Fail(st.error());
    if (S_ISREG(e.mode)) data += Padded(e.size);
  }
  if (auto st = (*w)->Close(); !st) return base::Fail(st.error());
  return (*w)->written() + data;
}

TarWriter FdWriter(int fd) {
  return [fd](std::string_view block) -> base::Status {
    while (!block.empty()) {
      // A pipe may take part of a block: if 40000 of 65536 bytes go out, the loop comes back with
      // the other 25536. The descriptor stays the caller's to close.
      ssize_t w = ::write(fd, block.data(), block.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("sending the build context: {}", base::ErrnoText(errno)));
      }
      block.remove_prefix(static_cast<size_t>(w));
    }
    return base::OK();
  };
}

base::Status WriteContextTar(const std::string& dir, const std::vector<ContextEntry>& entries,
                             const TarWriter& write) {
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::Fail(fmt::format("build context {}: {}", dir, base::ErrnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } root_closer{root};

  auto w = Writer::Open(&write);
  if (!w) return base::Fail(w.error());
  std::vector<char> buf(kReadBytes);
  for (const ContextEntry& e : entries) {
    int file = -1;
    if (S_ISREG(e.mode)) {
      // Opened relative to the directory held in `root`. O_NOFOLLOW makes the open fail if the
      // file has become a symbolic link since it was listed, rather than send the link's target.
      // This comes before the header, so a vanished file leaves no header without data.
      file = ::openat(root, e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (file < 0) {
        return base::Fail(fmt::format("cannot read {}/{}: {}; it changed while the context was sent, build again",
                                      dir, e.path, base::ErrnoText(errno)));
      }
    }
    Closer file_closer{file};
    if (auto st = (*w)->Header(e, e.size); !st) return st;
    uint64_t left = file >= 0 ? e.size : 0;
    while (left > 0) {
      // Never asks for more than the header promised, so bytes appended since the listing are left
      // out. A listed size of 700000 is read in at most 262144-byte pieces, such as 262144, 262144
      // and 175712.
      ssize_t n = ::read(file, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("read {}/{}: {}", dir, e.path, base::ErrnoText(errno)));
      }
      if (n == 0) break;  // shrunk since it was listed: libarchive pads with zeros
      if (auto st = (*w)->Data(buf.data(), static_cast<size_t>(n), e.path); !st) return st;
      left -= static_cast<uint64_t>(n);
    }
    if (auto st = (*w)->FinishEntry(e.path); !st) return st;
  }
  // The last partial block goes out only here, so a failing reader may first show up in this
  // result.
  return (*w)->Close();
}

}  // namespace client
