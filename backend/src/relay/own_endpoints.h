// The local ends (address and port) of the relay's own connections to
// targets.  A target name may resolve to the device itself; the connection
// then arrives at the relay's own listener, which must not serve it, or
// every further authentication line on it would add a hop to a chain that
// holds two descriptors per hop.  The listener asks IsOwnEndpoint about
// each accepted peer and closes the relay's own connections at once.
//
// ConnectRecorded records the local end in the same locked step as the
// connect(2) that creates it, so an accept of that connection, which can
// only follow the connect, always finds the record.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace tandrel {

// One end of a TCP connection, IPv4 addresses in their IPv6-mapped form.
struct Endpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool set = false;  // false: no end recorded
};

// Starts connect(2) of `fd` to `sa` and, unless it fails at once, records
// the socket's local end in `*local`.  Returns connect's result: 0, or -1
// with errno (EINPROGRESS for a non-blocking socket still connecting).
int ConnectRecorded(int fd, const sockaddr* sa, socklen_t len, Endpoint* local);

// Records the local end of the connected socket `fd` in `*local`.
void RecordEndpoint(int fd, Endpoint* local);

// Forgets a recorded end (once its socket is closed); no-op when unset.
void ForgetEndpoint(Endpoint* local);

// Whether `peer` (an address that accept(2) gave) is a recorded end.
bool IsOwnEndpoint(const sockaddr* peer, socklen_t len);

}  // namespace tandrel
