#include "client/context_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace client {
namespace {

// 64 KiB writes into the channel; tar's 512-byte records are unchanged.
constexpr int kBlockBytes = 64 * 1024;
constexpr size_t kReadBytes = 256 * 1024;

uint64_t Padded(uint64_t n) { return (n + 511) / 512 * 512; }

struct Sink {
  const TarWriter* write = nullptr;  // null: count only
  uint64_t written = 0;
  base::Status error = base::OK();
};

la_ssize_t WriteBlock(struct archive* a, void* client, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(client);
  if (s->write != nullptr) {
    s->error = (*s->write)(std::string_view(static_cast<const char*>(buf), n));
    if (!s->error) {
      archive_set_error(a, EIO, "%s", s->error.error().text().c_str());
      return -1;
    }
  }
  s->written += n;
  return static_cast<la_ssize_t>(n);
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Archive = std::unique_ptr<struct archive, ArchiveCloser>;
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

base::Status ArchiveError(struct archive* a, const Sink& sink, std::string_view what) {
  if (!sink.error) return sink.error;
  const char* msg = archive_error_string(a);
  return base::Fail(fmt::format("writing the build context ({}): {}", what, msg ? msg : "unknown error"));
}

base::Result<Archive> Open(Sink& sink) {
  Archive a(archive_write_new());
  if (!a) return base::Fail("libarchive: out of memory");
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), kBlockBytes) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, WriteBlock, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), sink, "open").error());
  }
  return a;
}

// The header of `e`, with `size` as the size of a regular file's data.
Entry Header(const ContextEntry& e, uint64_t size) {
  Entry h(archive_entry_new());
  archive_entry_copy_pathname(h.get(), e.path.c_str());
  archive_entry_set_mode(h.get(), e.mode);
  archive_entry_set_uid(h.get(), 0);
  archive_entry_set_gid(h.get(), 0);
  archive_entry_set_mtime(h.get(), e.mtime, 0);
  if (S_ISREG(e.mode)) archive_entry_set_size(h.get(), static_cast<la_int64_t>(size));
  else archive_entry_set_size(h.get(), 0);
  if (S_ISLNK(e.mode)) archive_entry_copy_symlink(h.get(), e.link_target.c_str());
  return h;
}

}  // namespace

base::Result<uint64_t> ContextTarSize(const std::vector<ContextEntry>& entries) {
  // The headers are written for real, with every size 0 (in GNU's format
  // the size never changes a header's length); the data is counted.
  Sink sink;
  auto a = Open(sink);
  if (!a) return base::Fail(a.error());
  uint64_t data = 0;
  for (const ContextEntry& e : entries) {
    Entry h = Header(e, 0);
    if (archive_write_header(a->get(), h.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a->get(), sink, e.path).error());
    if (S_ISREG(e.mode)) data += Padded(e.size);
  }
  if (archive_write_close(a->get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a->get(), sink, "end").error());
  return sink.written + data;
}

TarWriter FdWriter(int fd) {
  return [fd](std::string_view block) -> base::Status {
    while (!block.empty()) {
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
  struct RootCloser {
    int fd;
    ~RootCloser() { ::close(fd); }
  } root_closer{root};

  Sink sink;
  sink.write = &write;
  auto a = Open(sink);
  if (!a) return base::Fail(a.error());
  std::vector<char> buf(kReadBytes);
  for (const ContextEntry& e : entries) {
    int file = -1;
    if (S_ISREG(e.mode)) {
      file = ::openat(root, e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (file < 0) {
        return base::Fail(fmt::format("cannot read {}/{}: {}; it changed while the context was sent, build again",
                                      dir, e.path, base::ErrnoText(errno)));
      }
    }
    struct FileCloser {
      int fd;
      ~FileCloser() {
        if (fd >= 0) ::close(fd);
      }
    } file_closer{file};
    Entry h = Header(e, e.size);
    if (archive_write_header(a->get(), h.get()) != ARCHIVE_OK) return ArchiveError(a->get(), sink, e.path);
    uint64_t left = file >= 0 ? e.size : 0;
    while (left > 0) {
      ssize_t n = ::read(file, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("read {}/{}: {}", dir, e.path, base::ErrnoText(errno)));
      }
      if (n == 0) break;  // shrunk since it was listed: libarchive pads with zeros
      if (archive_write_data(a->get(), buf.data(), static_cast<size_t>(n)) < 0) {
        return ArchiveError(a->get(), sink, e.path);
      }
      left -= static_cast<uint64_t>(n);
    }
    if (archive_write_finish_entry(a->get()) != ARCHIVE_OK) return ArchiveError(a->get(), sink, e.path);
  }
  if (archive_write_close(a->get()) != ARCHIVE_OK) return ArchiveError(a->get(), sink, "end");
  return base::OK();
}

}  // namespace client
