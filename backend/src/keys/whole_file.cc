#include "keys/whole_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace tandrel {
namespace {

base::Status ErrnoStatus(std::string_view op, std::string_view path, int err) {
  return base::Fail(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// Writes all of `data` at `offset`.  Returns 0 or the errno of the failure.
int WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

// Overwrites the file from its start, cuts it to the new length and syncs
// it.  Used only where a rename cannot replace the file.  Not truncating
// first keeps the old bytes where the new content repeats them (an added
// line), so a failed write loses no line that was there.
base::Status RewriteInPlace(const std::string& path, std::string_view content) {
  struct stat st{};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  int err = 0;
  if (!existed) err = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  if (err == 0) err = WriteAllAt(fd, content, 0);
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return ErrnoStatus("write", path, err);
  return base::OK();
}

base::Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", dir, errno);
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename stands regardless.
  if (err != 0 && err != EINVAL) return ErrnoStatus("sync", dir, err);
  return base::OK();
}

}  // namespace

base::Status ReplaceFileContent(const std::string& path, std::string_view content) {
  // Replace the file a symbolic link leads to, not the link.
  std::string target = path;
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return RewriteInPlace(path, content);
    target = resolved;
  }

  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && st.st_nlink > 1) return RewriteInPlace(target, content);

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = fmt::format("{}/.{}.tmp-XXXXXX", dir, base);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) return RewriteInPlace(target, content);
    return ErrnoStatus("open", tmp, err);
  }
  const auto discard = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoStatus(op, tmp, err);
  };

  if (::fchmod(fd, existed ? (st.st_mode & 07777) : 0644) != 0) return discard(errno, "chmod");
  if (existed) {
    struct stat tst{};
    if (::fstat(fd, &tst) != 0) return discard(errno, "stat");
    if ((tst.st_uid != st.st_uid || tst.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (errno != EPERM) return discard(errno, "chown");
      // Renaming a file of ours over it would change the owner: rewrite in place.
      ::close(fd);
      ::unlink(tmp.c_str());
      return RewriteInPlace(target, content);
    }
  }
  if (int err = WriteAllAt(fd, content, 0); err != 0) return discard(err, "write");
  if (::fsync(fd) != 0) return discard(errno, "sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoStatus("close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EBUSY || err == EXDEV) return RewriteInPlace(target, content);
    return ErrnoStatus("rename", tmp, err);
  }
  return SyncDir(dir);
}

}  // namespace tandrel
