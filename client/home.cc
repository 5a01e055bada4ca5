/*
 * Picks the state directory from the environment and, when asked, makes sure it exists with
 * owner-only access; a directory already in that state is returned untouched.
 */
#include "client/home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace client {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<std::string> StateDirPath() {
  if (auto v = Env("TANDREL_HOME"); !v.empty()) return v;
  if (auto v = Env("XDG_CONFIG_HOME"); !v.empty()) return v + "/tandrel";
  if (auto v = Env("HOME"); !v.empty()) return v + "/.config/tandrel";
  return base::Fail("cannot find a place for the client's state: set TANDREL_HOME or HOME");
}

base::Result<std::string> EnsureStateDir() {
  auto dir = StateDirPath();
  if (!dir) return dir;
  struct stat st;
  if (::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700) return dir;
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(*dir).parent_path();
  // The error code is not looked at: if the parents could not be made, the mkdir below fails and
  // reports it.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail("cannot make " + *dir + ": " + base::ErrnoText(errno));
  }
  // The umask can narrow the mode given to mkdir, and a directory that was there before may have
  // another mode, so it is set explicitly.
  if (::chmod(dir->c_str(), 0700) != 0) {
    return base::Fail("cannot set the mode of " + *dir + ": " + base::ErrnoText(errno));
  }
  return dir;
}

}  // namespace client
