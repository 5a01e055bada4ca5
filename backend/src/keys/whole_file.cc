#include "keys/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace tandrel {
namespace {

// The random part of a temporary's name: what mkostemp puts in place of
// "XXXXXX", six ASCII letters or digits.
constexpr size_t kRandomLength = 6;

// The file that a rewrite of `path` replaces: the file a symbolic link leads
// to, else `path` itself; `resolved` false when `path` is a link that leads
// nowhere (then nothing is renamed over it).
struct Target {
  std::string path;
  std::string dir;   // its directory
  std::string base;  // its name in that directory
  bool resolved = true;
};

Target TargetOf(const std::string& path) {
  Target t;
  t.path = path;
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      t.resolved = false;
    } else {
      t.path = resolved;
    }
  }
  const size_t slash = t.path.rfind('/');
  t.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : t.path.substr(0, slash));
  t.base = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
  return t;
}

// The name of a temporary of `base` without its random part.
std::string TemporaryPrefix(std::string_view base) { return fmt::format(".{}.tmp-", base); }

bool IsTemporaryOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomLength) return false;
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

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
  const Target t = TargetOf(path);
  if (!t.resolved) return RewriteInPlace(path, content);
  const std::string& target = t.path;
  const std::string& dir = t.dir;

  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && st.st_nlink > 1) return RewriteInPlace(target, content);

  std::string tmp = fmt::format("{}/{}{}", dir, TemporaryPrefix(t.base), std::string(kRandomLength, 'X'));
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) return RewriteInPlace(target, content);
    return ErrnoStatus("open", tmp, err);
  }
  // The lock marks the temporary as being written until it is renamed or
  // removed (RemoveLeftoverTemporaries); a second descriptor holds it past
  // the close of the first, whose result counts.  The kernel drops it when
  // this process dies.
  const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd >= 0) (void)::flock(lock_fd, LOCK_EX | LOCK_NB);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock_fd};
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

base::Status RemoveLeftoverTemporaries(const std::string& path, std::vector<std::string>* removed) {
  const Target t = TargetOf(path);
  if (!t.resolved) return base::OK();  // no rewrite of it ever makes a temporary
  const std::string prefix = TemporaryPrefix(t.base);
  DIR* d = ::opendir(t.dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return base::OK();
    return ErrnoStatus("open", t.dir, errno);
  }
  const int dfd = ::dirfd(d);
  base::Status result = base::OK();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsTemporaryOf(name, prefix)) continue;
    const std::string full = t.dir + "/" + name;
    // Only a regular file (never followed through a link) whose writer is
    // gone: a rewrite in progress holds its lock.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{}, now{};
    const bool leftover = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                          ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                          now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    if (leftover) {
      if (::unlinkat(dfd, name.c_str(), 0) == 0) {
        if (removed != nullptr) removed->push_back(full);
      } else if (errno != ENOENT && result) {
        result = ErrnoStatus("remove", full, errno);
      }
    }
    ::close(fd);
    errno = 0;
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0 && result) return ErrnoStatus("read", t.dir, read_err);
  return result;
}

}  // namespace tandrel
