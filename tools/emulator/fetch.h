// Fetch: downloads one resource with an HTTP/1.1 GET, as the package manager
// of a device does for an install.
//
// The host is resolved with the system resolver (getaddrinfo), so the hosts
// file in force decides.  Only "http://" URLs are supported.  The response
// must have status 200; its body may be framed by Content-Length, chunked
// transfer coding or the end of the connection.
//
// Thread safety: Fetch may run on several threads at once; the callbacks are
// called on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace emulator {

struct FetchOptions {
  // No progress (connect, send or receive) for this long fails the fetch.
  std::chrono::milliseconds idle_timeout{30000};
  // At most this many bytes are read at a time ...
  size_t chunk_bytes = 64 * 1024;
  // ... with this pause after each read: a way to slow a transfer down so
  // that its progress can be watched.
  std::chrono::milliseconds chunk_delay{0};
};

struct FetchProgress {
  uint64_t current = 0;           // body bytes received so far
  std::optional<uint64_t> total;  // Content-Length, when the response has one
};

// Fetches `url`.  `on_progress` is called once the response header is in
// and again after every read of body bytes.  `cancelled` is polled at least
// every 100 ms; when it returns true the fetch ends with the error
// "cancelled".  Returns the whole body.
base::Result<std::string> Fetch(const std::string& url, const FetchOptions& options,
                                const std::function<void(const FetchProgress&)>& on_progress,
                                const std::function<bool()>& cancelled);

// The parts of an "http://" URL.  A missing port is 80, a missing path "/".
struct HttpUrl {
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};
base::Result<HttpUrl> ParseHttpUrl(const std::string& url);

}  // namespace emulator
