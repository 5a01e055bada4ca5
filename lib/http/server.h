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
// (workers.h).  A queued request holds its parsed head and body, so the
// queue holds at most max_queued times (1 MiB + 1 MiB) in the worst case.
//
// A request's context is cancelled when the client closes its end of the
// connection while the request is being handled, and once it is answered.
// Every response carries Date and Content-Length (HEAD: no body).  Request
// headers may take 1 MiB, a request body 1 MiB (a larger one is answered
// 413 and the connection closed); a request that cannot be parsed is
// answered 400.  These answers come before the request chain.
//
// Thread safety: Serve runs on one thread; Shutdown and port may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace http {

struct ServerLimits {
  size_t max_handlers = 64;  // request chains running at once
  size_t max_queued = 1024;  // requests waiting for a handler thread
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
