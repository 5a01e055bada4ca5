// Whether a TCP service answers: connect, and read the first line that it
// sends by itself (an SSH server's version line, an rsync daemon's
// greeting).  Used by doctor.
//
// Thread safety: a pure function of the network.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace client {

// Connects to `host`:`port` and returns the first line the server sends
// (without its line end, at most 256 bytes), each step within `timeout`.
base::Result<std::string> FirstLine(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace client
