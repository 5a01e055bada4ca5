// The TCP connection under the client's ssh.
//
// The client's ssh does not connect by itself: it runs `tandrelctl
// tcp-proxy HOST PORT` as its proxy command, which connects and then moves
// bytes between ssh's pipes and the connection.  The reason is the
// acknowledgements.  The device's SSH server leaves Nagle's algorithm on for
// sessions without a terminal, and sends a command's output and its exit
// status as two small segments.  The second one waits until the first is
// acknowledged, and a workstation that delays its acknowledgement (as Linux
// does on a connection that carries traffic both ways) holds every command
// ~40 ms longer than it runs.  The relay acknowledges what it receives at
// once (TCP_QUICKACK after each read), which ssh, owning no socket option
// of that kind, cannot do.
//
// Thread safety: each function runs on one thread; Relay blocks it until
// the connection ends.
#pragma once

#include <string>

#include "base/error.h"

namespace client {

// Connects to HOST:PORT (every address of the name, in order), each
// attempt bounded by `timeout_seconds`.  The connection has TCP_NODELAY
// and keep-alives on.  Errors read as ssh's own, since the client reads
// them as it reads ssh's: "ssh: Could not resolve hostname HOST: WHY" and
// "ssh: connect to host HOST port PORT: WHY".
base::Result<int> ConnectTcp(const std::string& host, const std::string& port, int timeout_seconds);

// Moves bytes from `in` to the connection `sock` and from `sock` to `out`
// until the connection's end: the device's end of stream (then `out` is
// closed), or an error on either side.  An end of stream on `in` shuts
// `sock` for writing and keeps the other direction going.  Closes `sock`.
void Relay(int sock, int in, int out);

}  // namespace client
