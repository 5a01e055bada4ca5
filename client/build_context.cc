/*
 * Turns a directory into the ordered list of entries that a build sends. ListContext opens the
 * directory, checks for a Dockerfile, loads the ignore rules and hands the open descriptor to a
 * Walker, whose Walk and Visit call each other down the tree and append to one output vector. The
 * walk reaches entries relative to their parent's open descriptor, not by full path. The first
 * error ends the walk, and the partial list is dropped.
 */
#include "client/build_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "client/ignore.h"

namespace client {
namespace {

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

base::Status Unreadable(const std::string& root, const std::string& path, int err) {
  return base::Fail(fmt::format("cannot read {}/{}: {}; make it readable or list it in {}/{}", root, path,
                                base::ErrnoText(err), root, kIgnoreFile));
}

class Walker {
 public:
  Walker(const std::string& root, const IgnoreRules& rules, std::vector<ContextEntry>& out)
      : root_(root), rules_(rules), out_(out) {}

  // Lists the directory open on `fd` (owned) whose context path is `rel`.
  base::Status Walk(int fd, const std::string& rel) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // Saved first because close may change errno. A failed fdopendir does not take over fd, so
      // it is closed here.
      int err = errno;
      ::close(fd);
      return Unreadable(root_, rel, err);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart
    // afterwards.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int read_err = errno;
    if (read_err != 0) {
      ::closedir(d);
      return Unreadable(root_, rel, read_err);
    }
    std::sort(names.begin(), names.end());
    base::Status st = base::OK();
    for (const std::string& name : names) {
      // The stream stays open while its children are visited, as its descriptor is their base; a
      // walk thus holds one descriptor per level of depth.
      st = Visit(::dirfd(d), rel, name);
      if (!st) break;
    }
    ::closedir(d);
    return st;
  }

 private:
  base::Status Visit(int dirfd, const std::string& rel, const std::string& name) {
    const std::string path = Join(rel, name);
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return base::OK();  // removed while we walk
      return Unreadable(root_, path, errno);
    }
    ContextEntry e{path, st.st_mode, 0, static_cast<int64_t>(st.st_mtim.tv_sec), {}};
    const bool excluded = rules_.Excluded(path);
    if (S_ISDIR(st.st_mode)) {
      if (excluded && !rules_.MayIncludeInside(path)) return base::OK();
      // O_NOFOLLOW makes the open fail if the directory was swapped for a symbolic link since
      // fstatat, so the walk does not leave the tree.
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) return base::OK();
        return Unreadable(root_, path, errno);
      }
      if (excluded) {
        // Held back until something inside is kept. With a and a/b excluded but a/b/c kept, both
        // wait here, and Emit then lists a, a/b, a/b/c in that order.
        pending_.push_back(std::move(e));
      } else {
        Emit(std::move(e));
      }
      base::Status walked = Walk(fd, path);
      // Still last in the list means that nothing inside was kept, so the directory is dropped;
      // otherwise Emit has already moved it out.
      if (!pending_.empty() && pending_.back().path == path) pending_.pop_back();
      return walked;
    }
    if (excluded) return base::OK();
    if (S_ISREG(st.st_mode)) {
      if (::faccessat(dirfd, name.c_str(), R_OK, AT_EACCESS) != 0) return Unreadable(root_, path, errno);
      e.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      // readlinkat adds no terminator, so the string is cut to the returned length. The extra byte
      // keeps the buffer from being empty when st_size is 0.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) return Unreadable(root_, path, errno);
      target.resize(static_cast<size_t>(n));
      e.link_target = std::move(target);
    } else {
      return base::OK();  // sockets, pipes, devices
    }
    Emit(std::move(e));
    return base::OK();
  }

  // Lists a kept entry, after the excluded directories above it that were
  // walked for it.
  void Emit(ContextEntry e) {
    for (auto& p : pending_) out_.push_back(std::move(p));
    pending_.clear();
    out_.push_back(std::move(e));
  }

  const std::string& root_;
  const IgnoreRules& rules_;
  std::vector<ContextEntry>& out_;
  std::vector<ContextEntry> pending_;  // excluded directories walked for exceptions
};

}  // namespace

base::Result<std::vector<ContextEntry>> ListContext(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(fmt::format("build context {}: {}; give the directory that holds the Dockerfile", dir,
                                  base::ErrnoText(errno)));
  }
  struct stat st;
  // Flags of 0 follow links, so a Dockerfile that links to a regular file passes here, though the
  // walk lists it as a link.
  if (::fstatat(fd, kDockerfile, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(fmt::format("no {} in {}: the build needs {}/{} at the top of its context", kDockerfile,
                                  dir, dir, kDockerfile));
  }
  IgnoreRules rules;
  const std::string ignore_path = dir + "/" + kIgnoreFile;
  if (::fstatat(fd, kIgnoreFile, &st, 0) == 0) {
    auto text = base::ReadFile(ignore_path);
    if (!text) {
      ::close(fd);
      return base::Fail(text.error());
    }
    auto parsed = IgnoreRules::Parse(*text);
    if (!parsed) {
      ::close(fd);
      return base::Fail(fmt::format("{}/{}", dir, parsed.error().text()));
    }
    rules = std::move(*parsed);
  }
  // Must come after the parsed rules are moved in, since that assignment replaces the whole
  // object.
  rules.Keep(kDockerfile);
  rules.Keep(kIgnoreFile);
  std::vector<ContextEntry> out;
  Walker w(dir, rules, out);
  // Walk owns fd from here on, so the paths below do not close it.
  auto walked = w.Walk(fd, "");
  if (!walked) return base::Fail(walked.error());
  return out;
}

}  // namespace client
