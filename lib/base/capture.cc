/*
 * Runs a child with both output streams sent to memory files, then reads each file back once Run
 * has returned. The child's own failure travels in the result's status, while trouble with the
 * files fails the whole call.
 */
#include "base/capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file.h"

namespace base {
namespace {

class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {}
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  Result<std::string> Content() const {
    // Writes through a duplicate of the descriptor move the shared offset, so reading must first
    // go back to the start.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail("seek: " + ErrnoText(errno));
    return ReadAll(fd_, "captured output");
  }

 private:
  int fd_;
};

}  // namespace

Result<Captured> RunCaptured(Command cmd) {
  MemFile out("stdout"), err("stderr");
  if (out.fd() < 0 || err.fd() < 0) return Fail("memfd_create: " + ErrnoText(errno));
  cmd.out = Stream::Fd(out.fd());
  cmd.err = Stream::Fd(err.fd());
  Captured c;
  c.status = Run(cmd);
  auto o = out.Content();
  if (!o) return Fail(o.error());
  auto e = err.Content();
  if (!e) return Fail(e.error());
  c.out = std::move(*o);
  c.err = std::move(*e);
  return c;
}

}  // namespace base
