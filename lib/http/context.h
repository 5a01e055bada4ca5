// One HTTP request as the request chain sees it, and the answer it builds.
//
// A request runs through a chain of handlers: middleware first, the route's
// handler last.  Each handler gets the RequestContext; a middleware may call
// Next() to run the rest of the chain inside it (to time or guard it), and
// any handler may Abort() so that no later handler runs.  After a handler
// returns without aborting, the next one runs.
//
// Answers (the three response forms):
//  - status only: AbortWithStatus / AbortWithError: the status, no
//    Content-Type, an empty body (the server sends "Content-Length: 0");
//    an error given is recorded for the access log, never sent;
//  - JSON: JSON(status, body): Content-Type
//    "application/json; charset=utf-8" and the body as given;
//  - empty success: a chain that writes nothing answers 200 with no
//    Content-Type and an empty body.
// Headers added with AddHeader go out with whichever answer the chain ends
// with (they survive AbortWithStatus, JSON and Data; Reset replaces them
// with the new answer's own).  The server adds Date and Content-Length, and
// Content-Type and Location from their own fields, to every answer.
//
// Thread safety: a RequestContext belongs to the one thread running its
// chain.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace http {

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string path;       // percent-decoded, e.g. "/admin/keys"
  std::string raw_query;  // after "?", as sent; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string client_addr;  // the peer's address, e.g. "127.0.0.1"
};

struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string location;      // empty: no Location header
  std::string body;
  // More header fields, sent in this order after the ones above.
  std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

class RequestContext {
 public:
  // `ctx` is the request's context: cancelled when the client goes away.
  RequestContext(const Request& req, base::Context ctx, HandlersChain chain);

  const Request& request() const { return req_; }
  const base::Context& Context() const { return ctx_; }

  // The first value of the header `name` (matched without regard to letter
  // case); empty when absent.
  std::string_view Header(std::string_view name) const;

  // Runs the handlers after the current one, unless aborted.
  void Next();
  void Abort();
  bool IsAborted() const;

  void AbortWithStatus(int status);
  void AbortWithError(int status, base::Error err);
  void JSON(int status, std::string body);
  // Any other content: a status, a Content-Type and a body.
  void Data(int status, std::string content_type, std::string body);
  // Adds a header field to the answer (a field named twice is sent twice).
  // Not for Content-Type, Location, Date or Content-Length, which the
  // answer's own fields and the server set.
  void AddHeader(std::string name, std::string value);
  // Records `err` with the request for the access log.
  void Error(base::Error err);

  // Values held for the rest of the chain.
  void Set(std::string key, std::string value);
  // The value held under `key`; empty when none.
  std::string GetString(std::string_view key) const;

  const std::vector<base::Error>& Errors() const { return errors_; }
  const Response& response() const { return res_; }
  // Hands the answer over without a copy; the context's answer is then unset.
  Response TakeResponse() { return std::move(res_); }
  // Replaces the answer, e.g. after a failure in a later handler.
  void Reset(Response res) { res_ = std::move(res); }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

  const Request& req_;
  base::Context ctx_;
  HandlersChain chain_;
  size_t index_ = static_cast<size_t>(-1);  // the handler now running
  Response res_;
  std::vector<base::Error> errors_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace http
