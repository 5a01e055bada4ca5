// Watching a directory tree for changes with inotify.
//
// A Watcher watches every directory of the tree (one inotify watch each,
// directories made later included, the ones its filter leaves out never) and
// gathers the paths that changed into a pending set: files written, made,
// removed, renamed (both names) or whose attributes changed, and directories
// made, removed or renamed.  A path in the set is to be sent when it exists
// and removed when it does not; the set does not say which, because a path
// may change again before it is sent.  A directory that appears (made, or
// moved in) brings every path below it into the set, since files may have
// been written in it before its watch was in place.
//
// When the kernel's event queue overflows the watcher has lost track: the
// next ChangeSet says "full", and the watches are made again from a fresh
// walk.  When the root itself is removed, moved or unmounted, Read fails:
// the watch cannot go on.
//
// Memory: per watched directory one small record (its parent's watch and
// its own name), no record per file, plus the pending paths.  A tree of
// 100,000 files in 1,000 directories costs some tens of KiB.
//
// Limits: the system caps the watches of a user (fs.inotify.max_user_watches);
// reaching the cap is an error that says how to raise it.
//
// Thread safety: one thread uses a Watcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace client {

struct ChangeSet {
  // Relative paths, sorted, each once.  Empty when `full`.
  std::vector<std::string> paths;
  // The watcher lost events: the whole tree must be compared again.
  bool full = false;
};

class Watcher {
 public:
  // True for a path (relative, "/"-separated) that is never watched or
  // reported.  A directory left out is not walked.
  using Filter = std::function<bool(std::string_view path, bool is_dir)>;

  // Watches the tree at `root`.  Fails when `root` is not a directory or
  // inotify refuses (out of instances or watches: the message says which
  // system setting to raise).
  static base::Result<std::unique_ptr<Watcher>> Open(const std::string& root, Filter leave_out);
  ~Watcher();

  // Readable when the kernel has events queued.
  int fd() const { return fd_; }

  // Folds the queued events into the pending set without blocking and
  // returns how many were read (left-out paths included).  Fails when the
  // root is gone (removed, moved or unmounted) or a new directory cannot be
  // watched for want of watches.
  base::Result<size_t> Read();

  // Whether a change is pending.
  bool pending() const { return full_ || !paths_.empty(); }

  // Hands over the pending changes and starts a new set.  After an
  // overflow it walks the tree again first.
  base::Result<ChangeSet> Take();

  size_t directories() const { return dirs_.size(); }

 private:
  struct Dir {
    int parent = -1;  // watch of the parent directory; -1 for the root
    std::string name;
    bool detached = false;  // moved away; dropped at the next Take unless it comes back
    bool seen = false;      // during Reconcile
  };

  Watcher(std::string root, Filter leave_out, int fd) : root_(std::move(root)), leave_out_(std::move(leave_out)), fd_(fd) {}

  // The relative path of a watched directory; nullopt when it or a
  // directory above it has been moved away.
  std::optional<std::string> PathOf(int wd) const;
  std::string Absolute(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // Watches the directory at `rel`, recorded under `parent` as `name`;
  // returns its watch, or -1 when it vanished meanwhile.
  base::Result<int> AddWatch(const std::string& rel, int parent, const std::string& name);
  // Watches every directory below `rel` (watch `wd`); with `report`, adds
  // every path below it to the pending set.
  base::Status Walk(const std::string& rel, int wd, bool report);
  // Watches the whole tree again and drops the watches of directories that
  // are no longer in it.
  base::Status Reconcile();
  void DropDetached();
  void Pend(std::string path);
  void Forget(const std::string& dir);  // pending paths below dir

  std::string root_;
  Filter leave_out_;
  int fd_;
  int root_wd_ = -1;
  std::unordered_map<int, Dir> dirs_;
  std::set<std::string> paths_;
  bool full_ = false;
  bool any_detached_ = false;
};

}  // namespace client
