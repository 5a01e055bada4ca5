/*
 * Returns the public line of the workstation's key pair, making the pair with ssh-keygen when it
 * is not there yet. EnsureKeyPair looks for both files, takes a lock if either is absent, looks
 * again, then generates under a temporary name and renames. Once both files exist, a call only
 * reads the public one and takes no lock.
 */
#include "client/keypair.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/capture.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/strings.h"

namespace client {
namespace {

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

base::Result<std::string> PublicLine(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail("cannot read the workstation's public key: " + text.error().text());
  return std::string(base::Trim(*text));
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte held back, so a name that is cut off still ends in NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "workstation";
  return buf;
}

}  // namespace

base::Result<std::string> EnsureKeyPair(const std::string& state_dir) {
  const std::string key = state_dir + "/id_ed25519";
  if (Exists(key) && Exists(key + ".pub")) return PublicLine(key + ".pub");
  auto lock = base::FileLock::Exclusive(state_dir + "/id_ed25519.lock");
  if (!lock) return base::Fail(lock.error());
  // Another process may have finished the pair while this one waited for the lock; making a second
  // would replace a key that may be in use.
  if (Exists(key) && Exists(key + ".pub")) return PublicLine(key + ".pub");
  // Made under another name and renamed, the private key last: a reader
  // that finds the private key finds the public one too.
  const std::string tmp = key + ".new";
  ::unlink(tmp.c_str());
  ::unlink((tmp + ".pub").c_str());
  base::Command cmd;
  cmd.program = "ssh-keygen";
  cmd.args = {"-q", "-t", "ed25519", "-N", "", "-C", "tandrelctl@" + HostName(), "-f", tmp};
  // With no input, ssh-keygen cannot wait for an answer, such as whether to overwrite a file; the
  // unlinks above remove leftovers it would ask about.
  cmd.in = base::Stream::Null();
  auto run = base::RunCaptured(cmd);
  if (!run) return base::Fail(run.error());
  if (!run->status) {
    std::string why = std::string(base::Trim(run->err));
    return base::Fail("cannot make the workstation's key with ssh-keygen (" +
                      (why.empty() ? run->status.error().text() : why) +
                      "); is the OpenSSH client installed?");
  }
  if (::rename((tmp + ".pub").c_str(), (key + ".pub").c_str()) != 0 || ::rename(tmp.c_str(), key.c_str()) != 0) {
    return base::Fail("cannot put the workstation's key in place: " + base::ErrnoText(errno));
  }
  return PublicLine(key + ".pub");
}

}  // namespace client
