// Requests to a device's ingress, with libcurl.
//
// Credentials go to libcurl as user name and password for HTTP basic
// authentication, never into the URL; the client never follows redirects,
// so they go nowhere else.  Only http and https are spoken.
//
// Thread safety: Request may be called from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> user;      // with password: basic authentication
  std::string password;
  std::optional<std::string> json_body;  // sent as application/json
};

// Sends the request and returns the answer, whatever its status.  Fails
// when no whole answer came (the error names the URL and libcurl's reason),
// or when its body is larger than 64 MiB.
base::Result<HttpAnswer> Request(const HttpRequest& r);

}  // namespace client
