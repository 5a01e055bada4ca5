// Engine: the route table and the request chain of an HTTP service.
//
// Routes match a method and an exact path.  Every request runs the
// engine's middleware (Use), then, for a route, its group's middleware and
// its handler; a request that matches no route (also a route's path with
// another method; there is no 405) runs the engine's middleware, then
// answers 404 with Content-Type "text/plain" and the body
// "404 page not found".  A path that differs from a route of the same method
// only by a trailing slash is redirected to the route's path (301 for GET,
// 307 for other methods, the query kept) before any handler runs.
//
// A route may carry options of its own (RouteOptions): the largest request
// body it takes, which the server (server.h) enforces before the body is
// read.
//
// Thread safety: routes and middleware are added on one thread before
// serving; after that, Serve and BodyLimit may be called from several
// threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "http/context.h"

namespace http {

class Engine;

struct RouteOptions {
  // The largest request body, in bytes, that the route takes; 0: the
  // server's default (ServerLimits::max_body_bytes).
  size_t max_body_bytes = 0;
};

// Routes under a common path prefix sharing middleware.
class RouterGroup {
 public:
  // Adds `method` on the prefix joined with `relative_path`.
  void Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler,
              RouteOptions options = {});
  void GET(std::string_view p, HandlerFunc h, RouteOptions o = {}) { Handle("GET", p, std::move(h), o); }
  void POST(std::string_view p, HandlerFunc h, RouteOptions o = {}) { Handle("POST", p, std::move(h), o); }
  void DELETE(std::string_view p, HandlerFunc h, RouteOptions o = {}) { Handle("DELETE", p, std::move(h), o); }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string prefix, HandlersChain middleware)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Engine* engine_;
  std::string prefix_;
  HandlersChain middleware_;
};

class Engine {
 public:
  // Adds middleware run for every request, matched or not.
  void Use(HandlerFunc middleware);
  // A group of routes under `prefix` whose requests also run `middleware`.
  RouterGroup Group(std::string prefix, HandlersChain middleware = {});

  // Answers one request; `ctx` is the request's context.
  Response Serve(const Request& req, const base::Context& ctx) const;

  // The body limit of the route that `method` and the percent-decoded
  // `path` name; 0 when no route matches or the route has none of its own.
  size_t BodyLimit(const std::string& method, const std::string& path) const;

 private:
  friend class RouterGroup;
  using RouteKey = std::pair<std::string, std::string>;  // method, path
  struct Route {
    HandlersChain chain;
    RouteOptions options;
  };
  HandlersChain middleware_;
  std::map<RouteKey, Route, std::less<>> routes_;
};

}  // namespace http
