// Running a child process with its output kept in memory.
//
// Standard output and standard error go to anonymous memory files rather
// than pipes: a child that leaves a process of its own behind holding them
// (a program that forks into the background) cannot keep the caller
// waiting, and no output can fill a pipe while the caller waits.
//
// Thread safety: RunCaptured may be called from several threads at once.
#pragma once

#include <string>

#include "base/error.h"
#include "base/process.h"

namespace base {

struct Captured {
  Status status;    // as Run reports the child's end
  std::string out;  // all it wrote to standard output
  std::string err;  // all it wrote to standard error
};

// Runs `cmd` (its `out` and `err` are replaced) and waits for it.  Fails
// only when the memory files cannot be made or read; a child that cannot
// start or fails is reported in `status`.
Result<Captured> RunCaptured(Command cmd);

}  // namespace base
