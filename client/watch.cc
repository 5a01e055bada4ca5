/*
 * Tracks a directory tree with inotify and turns its events into relative paths that need syncing.
 * Each watched directory is a record keyed by watch descriptor, holding its parent's descriptor
 * and its own name, so paths are rebuilt on demand and stay right when an ancestor is renamed.
 * Open sets the watches; after that Read drains events into the pending paths, and Take hands them
 * over and starts afresh. When the kernel's queue overflows, single paths are given up for one
 * full pass, and Take rescans the tree to repair the records.
 */
#include "client/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"

namespace client {
namespace {

// ONLYDIR and DONT_FOLLOW refuse a directory that was meanwhile replaced by a file or link;
// EXCL_UNLINK silences files already deleted but still open.
constexpr uint32_t kDirMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                              IN_EXCL_UNLINK;

std::string Join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string SystemValue(const char* path) {
  auto v = base::ReadFile(path);
  if (!v) return "?";
  std::string s = *v;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

base::Status WatchLimit(const std::string& path) {
  return base::Fail(fmt::format(
      "cannot watch {}: the system's limit of inotify watches is reached (fs.inotify.max_user_watches = {}); "
      "raise it, e.g. sysctl fs.inotify.max_user_watches=1048576, or leave big directories out with --exclude",
      path, SystemValue("/proc/sys/fs/inotify/max_user_watches")));
}

}  // namespace

base::Result<std::unique_ptr<Watcher>> Watcher::Open(const std::string& root, Filter leave_out) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::Fail(fmt::format("{}: {}", root, base::ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{}: not a directory", root));
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE) {
      return base::Fail(fmt::format(
          "cannot watch {}: the system's limit of inotify instances is reached (fs.inotify.max_user_instances = "
          "{}); raise it with sysctl or end other watching programs",
          root, SystemValue("/proc/sys/fs/inotify/max_user_instances")));
    }
    return base::Fail(fmt::format("inotify: {}", base::ErrnoText(errno)));
  }
  std::unique_ptr<Watcher> w(new Watcher(root, std::move(leave_out), fd));
  auto wd = w->AddWatch("", -1, "");
  if (!wd) return base::Fail(wd.error());
  if (*wd < 0) return base::Fail(fmt::format("{}: removed while the watch started", root));
  w->root_wd_ = *wd;
  auto walked = w->Walk("", *wd, false);
  if (!walked) return base::Fail(walked.error());
  return w;
}

Watcher::~Watcher() { ::close(fd_); }

// Climbs from `wd` to the root and joins the names in reverse: c, b, a gives a/b/c, and the root
// itself gives an empty path. An unknown or detached directory on the way means there is no path.
std::optional<std::string> Watcher::PathOf(int wd) const {
  std::vector<const std::string*> names;
  while (wd != root_wd_) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end() || it->second.detached) return std::nullopt;
    names.push_back(&it->second.name);
    wd = it->second.parent;
  }
  std::string path;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!path.empty()) path += '/';
    path += **n;
  }
  return path;
}

base::Result<int> Watcher::AddWatch(const std::string& rel, int parent, const std::string& name) {
  const std::string abs = Absolute(rel);
  // The root may be given through a symbolic link; below it, links are
  // entries of their own and never followed.
  const uint32_t mask = rel.empty() ? kDirMask & ~IN_DONT_FOLLOW : kDirMask;
  int wd = ::inotify_add_watch(fd_, abs.c_str(), mask);
  if (wd < 0) {
    if (errno == ENOSPC) return base::Fail(WatchLimit(abs).error());
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return -1;
    return base::Fail(fmt::format("cannot watch {}: {}", abs, base::ErrnoText(errno)));
  }
  // inotify returns the same descriptor for a directory already watched, so after a rename this
  // overwrites the old parent and name and attaches it again; records below it need no change.
  Dir& d = dirs_[wd];
  d.parent = parent;
  d.name = name;
  d.detached = false;
  d.seen = true;
  return wd;
}

base::Status Watcher::Walk(const std::string& rel, int wd, bool report) {
  DIR* d = ::opendir(Absolute(rel).c_str());
  if (d == nullptr) return base::OK();  // vanished or unreadable: nothing to watch below
  // Subdirectories are visited after closing this one, so a deep tree does not hold one open
  // descriptor per level.
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string path = Join(rel, name);
    if (leave_out_ && leave_out_(path, is_dir)) continue;
    if (report) Pend(path);
    if (is_dir) subdirs.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : subdirs) {
    std::string path = Join(rel, name);
    // Watch first, list second: a file created between the two is then seen at least once.
    auto child = AddWatch(path, wd, name);
    if (!child) return base::Fail(child.error());
    if (*child < 0) continue;
    auto walked = Walk(path, *child, report);
    if (!walked) return walked;
  }
  return base::OK();
}

// Mark and sweep: the walk marks each directory it reaches through AddWatch, and records left
// unmarked lose their watch. The root is marked by hand because Walk adds only what lies below it.
base::Status Watcher::Reconcile() {
  for (auto& [wd, d] : dirs_) d.seen = false;
  dirs_[root_wd_].seen = true;
  auto walked = Walk("", root_wd_, false);
  if (!walked) return walked;
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (!it->second.seen) {
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
  any_detached_ = false;
  return base::OK();
}

// PathOf fails for a directory moved out of the tree and for everything below it, so the whole
// branch goes.
void Watcher::DropDetached() {
  if (!any_detached_) return;
  std::vector<int> gone;
  for (const auto& [wd, d] : dirs_) {
    if (wd != root_wd_ && !PathOf(wd)) gone.push_back(wd);
  }
  for (int wd : gone) {
    ::inotify_rm_watch(fd_, wd);
    dirs_.erase(wd);
  }
  any_detached_ = false;
}

void Watcher::Pend(std::string path) {
  if (!full_) paths_.insert(std::move(path));
}

// The slash in the prefix matters: forgetting a drops a/x but keeps a and ab. Sorted order puts
// the matches side by side.
void Watcher::Forget(const std::string& dir) {
  const std::string prefix = dir + "/";
  for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->starts_with(prefix);) {
    it = paths_.erase(it);
  }
}

base::Result<size_t> Watcher::Read() {
  alignas(struct inotify_event) char buf[64 * 1024];
  size_t events = 0;
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return events;
      return base::Fail(fmt::format("inotify: {}", base::ErrnoText(errno)));
    }
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + e->len;
      ++events;
      if (e->mask & IN_Q_OVERFLOW) {
        full_ = true;
        paths_.clear();
        continue;
      }
      if (e->wd == root_wd_ && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
        return base::Fail(fmt::format("{} was removed or moved away; the watch cannot go on", root_));
      }
      if (e->mask & IN_IGNORED) {
        dirs_.erase(e->wd);
        continue;
      }
      if (e->len == 0) continue;  // the directory's own events come through its parent
      auto dir = PathOf(e->wd);
      if (!dir) continue;  // below a directory that was moved away
      // The kernel pads the name with NULs, so its length is measured rather than taken from
      // `len`.
      std::string_view name(e->name, ::strnlen(e->name, e->len));
      std::string path = Join(*dir, name);
      const bool is_dir = (e->mask & IN_ISDIR) != 0;
      if (leave_out_ && leave_out_(path, is_dir)) continue;
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (is_dir) {
          // Pending paths below it no longer exist under that name; the directory's own path is
          // pended instead.
          Forget(path);
          for (auto& [wd, d] : dirs_) {
            if (d.parent == e->wd && d.name == name && !d.detached) {
              d.detached = true;  // moved within the tree: MOVED_TO attaches it again
              any_detached_ = true;
            }
          }
        }
        Pend(path);
      }
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (is_dir) {
          auto wd = AddWatch(path, e->wd, std::string(name));
          if (!wd) return base::Fail(wd.error());
          if (*wd >= 0) {
            // Files can appear before the new watch is in place: after a quick mkdir a and write
            // to a/x, there may be an event for a alone, and this walk reports a/x.
            auto walked = Walk(path, *wd, true);
            if (!walked) return base::Fail(walked.error());
          }
        }
        Pend(path);
      }
      if (e->mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB)) Pend(path);
    }
  }
}

base::Result<ChangeSet> Watcher::Take() {
  ChangeSet cs;
  if (full_) {
    // The rescan sets watches missed while events were lost; no paths are returned, as `full`
    // stands for the whole tree.
    cs.full = true;
    full_ = false;
    paths_.clear();
    auto st = Reconcile();
    if (!st) return base::Fail(st.error());
    return cs;
  }
  cs.paths.assign(std::make_move_iterator(paths_.begin()), std::make_move_iterator(paths_.end()));
  paths_.clear();
  // Done only now, so that a MOVED_TO read in the same gathering could attach the directory again.
  DropDetached();
  return cs;
}

}  // namespace client
