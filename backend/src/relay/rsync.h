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
// sending side.  Name lookups run on the loops too (c-ares, lookup.h), and
// connects are non-blocking, so no step of one connection waits for
// another's.
//
// No session waits for ever, and none outlives its client.  While the
// relay reaches the target (the lookup, the connect, the wait for the
// target's version line), a client that hangs up ends its session at once
// (a client that only shuts its sending side counts as gone: the protocol
// has nothing for it to wait for then), and each of these steps has a
// deadline (kLookupDeadline, kConnectDeadline, kVersionDeadline); a missed
// one is answered as an unreachable target: "@ERROR: Internal error\n",
// the "Error connecting to container" log line, a close.
//
// What the relay reaches: only names that carry the application domain
// suffix and consist of host-name bytes, and never the relay's own listener
// (own_endpoints.h).  A chain through a container that forwards its port
// 873 back to the relay is not seen: each hop arrives as an ordinary client
// from the container's address, made by one more authentication line of
// the first client.  Each hop holds two of the relay's descriptors and one
// connection of the container; the relay's descriptor limit (the accept
// back-off once it is reached) and what the container can hold bound the
// chain, and it unwinds hop by hop once the first client leaves.
//
// Output: diagnostics go through base::Log, the auth line and target
// version reports to standard output, one write per line where the reader
// keeps up.  Neither ever blocks a loop: once forward-rsync's loops run,
// lines that their reader does not take at once wait in a backlog of at
// most 1 MiB per stream, written by a thread of its own, and lines beyond
// it are dropped (counted in a log line once the reader has caught up;
// base/line_writer.h).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Deadlines of the steps that wait for the target.  The connect deadline
// covers all of the name's addresses: each attempt gets an equal share of
// what is left of it.
inline constexpr std::chrono::seconds kLookupDeadline{5};
inline constexpr std::chrono::seconds kConnectDeadline{10};
inline constexpr std::chrono::seconds kVersionDeadline{30};

// How long a session that has ended waits for its client to close, reading
// and dropping what the client still sends, before it closes the client
// connection anyway (see handleConnection).
inline constexpr std::chrono::seconds kLinger{2};

// An address of a target.
struct TargetAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Where a session finds its target's addresses when it does not look the
// name up (tests).  Runs on the session's loop and must not block.
using TargetResolver = std::function<base::Result<std::vector<TargetAddress>>(const std::string& name)>;

// Serves one accepted connection on the relay's event loops.  Takes
// ownership of `client`, a connected TCP socket (the relay relies on TCP's
// peek and discard).  Plays the opening, checks the target name, looks it
// up (or asks `resolve`), connects to each address in turn without blocking
// a loop, and relays.  Every failure is logged and closes what it must.
// startConnection returns at once; handleConnection returns when the
// handshake failed or the relay owns both connections (tests).
//
// The relay passes the bytes already read beyond the handshake first, then
// everything else, in both directions.  When the client-to-target direction
// ends first, the target's sending side is shut down so that the target
// sees the end of the client's stream.  When the target's stream ends, the
// target connection closes and every byte relayed reaches the client ahead
// of the end of its stream: the client connection's sending side is shut
// once everything is handed to the kernel, and the connection is closed
// when the client closes its side, or after kLinger; what the client sends
// meanwhile is read and dropped, so that the close is no reset.  An
// "@ERROR" reply ends the same way.
void startConnection(int client);
void handleConnection(int client);
void handleConnection(int client, const TargetResolver& resolve);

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
