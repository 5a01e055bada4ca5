// Server: serves an Engine over plain HTTP/1.1 on one TCP listener.
//
// Connections persist as long as the client keeps them (keep-alive as the
// request asks), with no read, write or idle time-outs.  All socket work is
// asynchronous on one I/O thread, the one calling Serve, so an idle
// connection holds no thread and a thousand of them do not delay a new
// request; each request's chain runs on a thread of a WorkerPool, so a
// handler that blocks delays no other request while a thread is free.
//
// The pool is bounded (ServerLimits): at most max_handlers chains run at
// once, and requests beyond those wait their turn in a queue of at most
// max_queued requests.  A request that finds the queue full is answered
// 503, status only, before the request chain; so is nothing else.  A
// handler thread that the system refuses to start only makes requests wait
// (workers.h).
//
// What a client can make the server hold is bounded too (ServerLimits):
//  - A request's head (request line and header fields) takes at most
//    max_header_bytes and max_header_fields fields; beyond either it is
//    answered 431.  A body takes at most its route's limit
//    (RouteOptions::max_body_bytes), or max_body_bytes when the route sets
//    none or no route matches; a larger one is answered 413 as soon as its
//    Content-Length (or, chunked, its length so far) shows it.  A request
//    that cannot be parsed is answered 400.  These answers are status only,
//    come before the request chain, and end the connection: the server
//    shuts its sending side, then reads and discards what the client still
//    sends (at most drain_bytes, for at most drain_time) before it closes,
//    so that a client still sending its request reads the answer instead of
//    a reset.
//  - Bodies held at once (read, or reserved before being read, and not yet
//    answered) take at most max_bodies_held bytes in all.  A request whose
//    body would pass that waits, unread and holding no thread, until the
//    requests before it are answered (body_budget.h: first come, first
//    served); its connection ends if the client closes its end meanwhile.
//  - A connection keeps no buffer between requests.
//  - At most max_connections connections are open at once.  At that limit
//    the connection idle longest is closed to make room for a new one:
//    idle is a connection waiting for the first byte of its next (or first)
//    request, or one ending after a refusal above, whose answer is already
//    sent.  When none is idle, a stalled connection is closed instead:
//    one reading a request's head or body (not one waiting for room for
//    its body) of which no byte came for stall_time, or whose head, or
//    body, has been coming for slow_request_time.  The one stalled longest
//    goes first: stalled since the earlier of its last byte plus
//    stall_time and its head's (or body's) first byte plus
//    slow_request_time.  So a client that holds every slot with requests
//    it never finishes, or trickles, gives them up, while below the limit
//    no time-out applies.  When none is idle or stalled, new connections
//    wait in the listen backlog; the server looks again as soon as a
//    connection ends or turns idle, when the next reading connection
//    turns stalled, and otherwise after a back-off of 5 ms doubling to
//    1 s, as after a temporary accept error.
//
// A request's context is cancelled when the client closes its end of the
// connection while the request is being handled, and once it is answered.
// Every response carries Date and Content-Length (HEAD: no body).
//
// Thread safety: Serve runs on one thread; Shutdown and port may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace http {

struct ServerLimits {
  size_t max_handlers = 64;                  // request chains running at once
  size_t max_queued = 1024;                  // requests waiting for a handler thread
  size_t max_connections = 1024;             // connections open at once
  uint32_t max_header_bytes = 16 * 1024;     // request line and header fields, with their line ends
  size_t max_header_fields = 100;            // header fields of one request
  size_t max_body_bytes = 64 * 1024;         // a body, where its route sets no limit of its own
  size_t max_bodies_held = 32 * 1024 * 1024; // bodies held at once, in all
  size_t drain_bytes = 1024 * 1024;          // read and discarded after a refusal, at most ...
  std::chrono::milliseconds drain_time{2000};  // ... and for at most this long
  // At the connection limit only: a request of which no byte came for this
  // long, or whose head or body has been coming for the second, is stalled.
  std::chrono::milliseconds stall_time{10 * 1000};
  std::chrono::milliseconds slow_request_time{30 * 1000};
};

class Server {
 public:
  // Opens the listener on `addr`, "host:port": an empty host means all local
  // addresses, port 0 a port the system chooses.  Fails with e.g.
  // "listen tcp :8078: bind: Address already in use", or with the reason the
  // first handler thread cannot be started.  `engine` must outlive the
  // Server.
  static base::Result<std::unique_ptr<Server>> Listen(const std::string& addr, const Engine* engine,
                                                      ServerLimits limits = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to.
  uint16_t port() const;

  // Serves until Shutdown() or until accepting connections fails for good,
  // then closes every connection and waits for running handlers.  Returns
  // the failure; none after Shutdown().  Call once.
  base::Status Serve();

  // Makes Serve end.  Repeated calls are harmless.
  void Shutdown();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
