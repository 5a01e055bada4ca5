// The rsync relay: one rsync daemon entry point for every application
// container on the device.
//
// A client connects as it would to an rsync daemon.  The relay plays the
// daemon's opening itself (greeting, version, module, an authentication
// challenge whose only use is to make the client send a user name), takes the
// target container's host name from the user field, connects to the rsync
// daemon on port 873 of that host, repeats the client's opening to it and
// from then on passes bytes both ways unchanged.  The authentication
// response is never examined: the tooling sends none that could be, and the
// target daemons hold no secrets.
//
// Model: a few event-loop threads (one per core, at most four) drive every
// connection from its greeting to its close (session.h).  A connection that
// waits in its handshake holds its socket and the bytes of the line being
// read; one that is relayed holds its two sockets and a small record: bytes
// that the receiving side cannot take yet stay in the kernel's queue of the
// sending side.  Name lookups run on a small bounded pool of threads
// (blocking_pool.h), connects are non-blocking, and no step has a deadline.
//
// What the relay reaches: only names that carry the application domain
// suffix and consist of host-name bytes, and never the relay's own listener
// (own_endpoints.h).
//
// Output: diagnostics go through base::Log; the auth line and target version
// reports go to standard output, one write per line under a lock.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace tandrel {

// TCP port of the relay and of every target's rsync daemon.
inline constexpr uint16_t kRsyncPort = 873;

// Longest handshake line accepted, line feed included.  A longer line fails
// its read like a stream that ends early.
inline constexpr size_t kMaxHandshakeLine = 4096;

// Listens on `port` of every local address (IPv6 and IPv4 on one dual-stack
// socket where the system has IPv6, else IPv4) and serves every accepted
// connection with startConnection.  When accepting fails for want of a
// resource (EMFILE, ENFILE, ENOBUFS, ENOMEM), the next accept waits 5 ms,
// doubling up to 1 s, until one succeeds; other failures are retried at
// once.  Returns only when the listener cannot be opened, with that error;
// otherwise never.  The bridge always uses kRsyncPort; the parameter exists
// for tests.
base::Status serveRsync(uint16_t port = kRsyncPort);

// Connects to `name` on `port` by the system resolver, trying each address
// in turn, with no time limit but the system's own.  Returns a connected,
// blocking TCP socket that the caller owns.
base::Result<int> connectTarget(const std::string& name, uint16_t port = kRsyncPort);

// How handleConnection reaches the target that a client names.
using TargetConnector = std::function<base::Result<int>(const std::string& name)>;

// Serves one accepted connection on the relay's event loops.  Takes
// ownership of `client`, a connected TCP socket (the relay relies on TCP's
// peek and discard).  Plays the opening, checks the target name, reaches the
// target through `connect` (by default: the name resolved on the blocking
// pool and each address tried in turn, without blocking a loop, with
// connectTarget's error texts) and relays.  Every failure is logged and
// closes what it must.  startConnection returns at once; handleConnection
// returns when the handshake failed or the relay owns both connections
// (tests).  A connector runs on the blocking pool.
//
// The relay passes the bytes already read beyond the handshake first, then
// everything else, in both directions.  When the target-to-client direction ends it
// closes the target connection, then the client connection.  When the
// client-to-target direction ends first, the target's sending side is shut
// down so that the target sees the end of the client's stream.
void startConnection(int client);
void handleConnection(int client);
void handleConnection(int client, const TargetConnector& connect);

// Writes "Rsync Auth Line: " and `line` to standard output, one blank
// between them, and returns the target name: the part of `line` before its
// first space, cut before its first "@".  The name may be empty.  `line` is
// expected trimmed.
std::string extractUsernameFromAuth(std::string_view line);

// Redirects the relay's standard output lines to `fd` (tests).  Default: 1.
void setRsyncOutputFd(int fd);

// The hidden "forward-rsync" command: serveRsync on kRsyncPort.
std::unique_ptr<cli::Command> forwardRsync();

}  // namespace tandrel
