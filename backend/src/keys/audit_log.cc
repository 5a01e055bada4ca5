#include "keys/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace tandrel {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status SyncDir(const std::string& file) {
  const std::string dir = DirOf(file);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(Errno("sync", dir, err));
  return base::OK();
}

// Writes all of `data` at the end of `fd`; `*written` counts what landed.
base::Status WriteAll(int fd, std::string_view data, const std::string& path, uint64_t* written) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("write", path, errno));
    }
    *written += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OK();
}

base::Status ReadAt(int fd, char* buf, size_t n, uint64_t off, const std::string& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("read", path, errno));
    }
    if (got == 0) return base::Fail(fmt::format("read {}: file shrank while read", path));
    buf += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return base::OK();
}

// Calls `visit` with the lines of the file at `path`, last first, until it
// returns false; the bytes after the last line feed are skipped.  A line
// longer than `max_line()` ends the walk without being read whole.  Returns
// whether the walk reached the file's first line (a missing file has none:
// true).
base::Result<bool> EachLineBackwards(const std::string& path, const std::function<size_t()>& max_line,
                                     const std::function<bool(std::string_view)>& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return base::Fail(Errno("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(Errno("stat", path, errno));

  // `buf` holds the file's bytes [pos, pos + buf.size()) not yet visited;
  // the segment after its last line feed is the next line (the first one
  // found, after the file's last line feed, is skipped).
  uint64_t pos = static_cast<uint64_t>(st.st_size);
  std::string buf;
  bool skip = true;
  for (;;) {
    const size_t nl = buf.rfind('\n');
    if (nl == std::string::npos && pos > 0) {
      // The line goes on before what is read: read at least as much again
      // as it has, so that a long line costs no more than twice its size.
      if (!skip && buf.size() > max_line()) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(std::max(kReadChunk, buf.size()), pos));
      std::string more(n, '\0');
      if (auto r = ReadAt(fd, more.data(), n, pos - n, path); !r) return base::Fail(r.error());
      pos -= n;
      more += buf;
      buf.swap(more);
      continue;
    }
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    if (!skip) {
      const std::string_view line = std::string_view(buf).substr(start);
      if (line.size() > max_line() || !visit(line)) return false;
    }
    skip = false;
    if (nl == std::string::npos) return true;  // the file's first line
    buf.resize(nl);
  }
}

}  // namespace

struct AuditLog::Batch {
  std::string data;
  bool done = false;
  base::Status status;
  std::condition_variable cv;  // the batch's callers wait here
};

base::Result<std::unique_ptr<AuditLog>> AuditLog::Open(std::string path, uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  std::unique_ptr<AuditLog> log;
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<AuditLog>> {
    if (!log) ::close(fd);
    return base::Fail(std::move(e));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Errno("stat", path, errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > 0) {
    char last = 0;
    if (auto r = ReadAt(fd, &last, 1, size - 1, path); !r) return fail(r.error());
    if (last != '\n') {
      // A line cut by a crash: end it, so that the next line stands alone.
      if (auto w = WriteAll(fd, "\n", path, &size); !w) return fail(w.error());
      if (::fdatasync(fd) != 0) return fail(Errno("sync", path, errno));
    }
  }
  log.reset(new AuditLog(std::move(path), max_bytes, fd, size));
  if (auto s = SyncDir(log->path_); !s) return fail(s.error());
  return log;
}

AuditLog::AuditLog(std::string path, uint64_t max_bytes, int fd, uint64_t size)
    : path_(std::move(path)), max_bytes_(max_bytes), fd_(fd), size_(size) {}

AuditLog::~AuditLog() { ::close(fd_); }

base::Status AuditLog::Append(std::string_view line) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_) open_ = std::make_shared<Batch>();
  std::shared_ptr<Batch> mine = open_;
  mine->data.append(line);
  mine->data.push_back('\n');
  while (!mine->done) {
    if (writing_) {
      mine->cv.wait(lock);
      continue;
    }
    // No batch is being written, so `mine` is still the open one: write it
    // with every line that joined it.
    writing_ = true;
    std::shared_ptr<Batch> batch = std::move(open_);
    lock.unlock();
    base::Status st = WriteBatch(batch->data);
    lock.lock();
    batch->status = std::move(st);
    batch->done = true;
    writing_ = false;
    batch->cv.notify_all();
    // One caller of the batch that gathered meanwhile writes it.
    if (open_) open_->cv.notify_one();
  }
  return mine->status;
}

base::Status AuditLog::WriteBatch(std::string_view data) {
  // Lines go into the file while they fit; before a line that would take a
  // file that holds anything past the limit, the file is rotated, so a batch
  // may be split across a rotation.  Each part is written and synced before
  // the next file begins.
  while (!data.empty()) {
    const uint64_t lead = cut_ && size_ > 0 ? 1 : 0;  // the line feed that ends a cut line
    size_t n = 0;  // the whole lines of `data` that fit
    while (n < data.size()) {
      const size_t end = data.find('\n', n) + 1;  // every line ends in a line feed
      if (size_ + lead + end > max_bytes_ && (size_ > 0 || n > 0)) break;
      n = end;
    }
    if (n == 0) {
      if (auto st = Rotate(); !st) return st;
      continue;
    }
    std::string_view out = data.substr(0, n);
    std::string with_break;
    if (lead > 0) {
      with_break = "\n";
      with_break += out;
      out = with_break;
    }
    cut_ = true;
    if (auto st = WriteAll(fd_, out, path_, &size_); !st) return st;
    cut_ = false;
    if (::fdatasync(fd_) != 0) return base::Fail(Errno("sync", path_, errno));
    data.remove_prefix(n);
  }
  return base::OK();
}

base::Status AuditLog::Rotate() {
  std::unique_lock<std::shared_mutex> files(files_mu_);
  const std::string old = path_ + ".1";
  // A PATH already gone (renamed by an earlier attempt whose creation
  // failed) is no error: the new file is made all the same.
  if (::rename(path_.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(fmt::format("rename {} {}: {}", path_, old, base::ErrnoText(errno)));
  }
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errno("open", path_, errno));
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  cut_ = false;
  return SyncDir(path_);
}

base::Result<std::vector<std::string>> AuditLog::Latest(size_t limit, size_t max_bytes,
                                                        const std::function<bool(std::string_view)>& keep) const {
  std::vector<std::string> out;
  size_t room = max_bytes;  // what the lines kept so far leave
  bool done = limit == 0;
  std::shared_lock<std::shared_mutex> files(files_mu_);
  for (const std::string& path : {path_, path_ + ".1"}) {
    if (done) break;
    // A line that would not fit ends the walk, kept or not: its length is
    // known only once it is read, and reading it whole is what the bound
    // spares.
    auto whole = EachLineBackwards(
        path, [&] { return room == 0 ? 0 : room - 1; },
        [&](std::string_view line) {
          if (line.empty() || !keep(line)) return true;
          out.emplace_back(line);
          room -= line.size() + 1;
          return out.size() < limit;
        });
    if (!whole) return base::Fail(whole.error());
    done = !*whole;
  }
  return out;
}

}  // namespace tandrel
