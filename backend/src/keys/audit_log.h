// AuditLog: an append-only file of lines, each durable before Append
// returns, with one older generation kept beside it.
//
// Durability: Append returns once its line is written and the file synced
// (fdatasync).  Lines appended while a sync runs are written and synced
// together by the next one (group commit), so many concurrent callers share
// one sync instead of each waiting for its own.
//
// Crashes: a batch (or each part of one that a rotation splits) is written
// with one write and then synced, so a crash can cut at most the last line
// of the file.  Open ends a file that does
// not end in a line feed with one, so that the next line never extends the
// cut one; readers skip the cut line wherever it then stands.  A failed
// write is treated the same way: the next batch begins with a line feed.
//
// Rotation: before a line would take a file that holds anything past
// `max_bytes`, the file is renamed to PATH.1 (replacing an older one) and a
// new PATH begins; a batch is split there, its first lines synced in the
// old file before the rest go to the new one.  So a file never holds more
// than `max_bytes` unless one line alone does, and lines land in the files
// as if each had been appended alone.  The directory is synced after every
// rename or creation, so a synced line is found under its name after a
// crash.  Only two generations are kept: the lines of a batch larger than
// `max_bytes` may push its own first lines out of PATH.1.
//
// The file belongs to one AuditLog in one process; that is not enforced
// (the key service's store lock keeps a second service off the store, and
// a second one given the same audit file would interleave its rotations).
//
// Thread safety: Append and Latest may be called from any thread at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandrel {

class AuditLog {
 public:
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{16} << 20;

  // Opens PATH for appending, creating it with mode 600 when missing; a
  // file whose last byte is not a line feed gets one (synced).  Errors name
  // the operation and the path: "open PATH: Permission denied".
  static base::Result<std::unique_ptr<AuditLog>> Open(std::string path, uint64_t max_bytes = kDefaultMaxBytes);

  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends `line` and a line feed; returns once both are on disk, or the
  // error that kept them (or the batch they were written with) from it.
  // `line` holds no line feed.
  base::Status Append(std::string_view line);

  // Up to `limit` lines, newest first: the lines of PATH from its end, then
  // those of PATH.1, those that `keep` refuses left out.  Bytes after the
  // last line feed of a file are a line being written or cut by a crash and
  // are skipped; a cut line that Open has since ended with a line feed is
  // `keep`'s to refuse.  Empty lines are skipped.  A missing file has no
  // lines.
  //
  // `max_bytes` bounds what is read and returned: each line returned counts
  // its length and one byte more (a separator), and the lines together
  // count at most `max_bytes`.  The first line that would pass it ends the
  // list, whether or not `keep` would take it, and is not read whole: the
  // list is always the newest lines without a gap.
  base::Result<std::vector<std::string>> Latest(size_t limit, size_t max_bytes,
                                                const std::function<bool(std::string_view)>& keep) const;

  const std::string& path() const { return path_; }

 private:
  struct Batch;

  AuditLog(std::string path, uint64_t max_bytes, int fd, uint64_t size);
  // Writes and syncs one batch; only the one writer of the moment calls it.
  base::Status WriteBatch(std::string_view data);
  base::Status Rotate();

  const std::string path_;
  const uint64_t max_bytes_;

  std::mutex mu_;
  std::shared_ptr<Batch> open_;  // collecting lines; not yet being written
  bool writing_ = false;         // a batch is being written and synced

  // Owned by the writer of the moment (writing_).  The file names are
  // swapped under files_mu_ so that a reader sees PATH and PATH.1 of one
  // generation.
  mutable std::shared_mutex files_mu_;
  int fd_;
  uint64_t size_;
  bool cut_ = false;  // the last write failed: the file may end inside a line
};

}  // namespace tandrel
