// PackageServer: the one-shot HTTP/1.1 server that hands a package to the
// package manager.
//
// Every request, whatever its method, target, headers or body, is answered
// with 200 and the whole package (a HEAD request with the headers alone).
// Byte ranges are ignored.  Persistent connections are kept, any number of
// connections are served at once, and nothing times out.  Every response
// body is the same in-memory copy of the package: nothing is copied per
// request.
//
// Close() stops accepting: once it returns the listener is closed and a new
// connection is refused.  Connections accepted before go on in the serving
// thread until their transfer ends or the process exits; neither Close() nor
// the destructor waits for them.
//
// Thread safety: port() and Close() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "packages/package_bytes.h"

namespace tandrel {

class PackageServer {
 public:
  // Opens a listener on `host`:`port` (port 0: the system chooses) and starts
  // serving `package` in a thread of its own.  Error: "listen tcp HOST:PORT:
  // REASON", or "start the package server: REASON" when the system refuses
  // the thread (the listener is closed again).
  static base::Result<std::unique_ptr<PackageServer>> Start(std::shared_ptr<const PackageBytes> package,
                                                            const std::string& host = "0.0.0.0",
                                                            uint16_t port = 0);

  // Closes the listener (Close()).
  ~PackageServer();
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  // The port the listener is bound to.
  uint16_t port() const { return port_; }

  // Closes the listener and returns once it is closed.  Idempotent.
  void Close();

  struct Shared;  // the serving thread's state; outlives this object

 private:
  explicit PackageServer(std::shared_ptr<Shared> shared, uint16_t port);

  std::shared_ptr<Shared> shared_;
  uint16_t port_;
  std::once_flag closed_;
};

}  // namespace tandrel
