// An exclusive advisory lock (flock) on a lock file, held while the value
// lives.  It serialises processes, and threads that each take their own.
//
// The lock file is made (mode 0600) when missing and never removed, so
// that every taker locks the same file.  Its descriptor is close-on-exec:
// a child process, even one that stays in the background, never holds it.
//
// Thread safety: a FileLock is one owner's value.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

class FileLock {
 public:
  // Waits until the lock on `path` is free and takes it.
  static Result<FileLock> Exclusive(const std::string& path);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace base
