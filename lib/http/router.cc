/*
 * Builds the handler chain for a request and runs it. Handle stores the group's middleware and the
 * handler as one chain under method and path; Serve puts a copy of the engine's middleware in
 * front and runs the result in a fresh context. Middleware added with Use therefore also covers
 * routes registered earlier.
 */
#include "http/router.h"

namespace http {

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler,
                         RouteOptions options) {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  // Registering the same method and path again replaces the earlier route.
  engine_->routes_[{std::string(method), prefix_ + std::string(relative_path)}] = Engine::Route{std::move(chain), options};
}

void Engine::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

RouterGroup Engine::Group(std::string prefix, HandlersChain middleware) {
  return RouterGroup(this, std::move(prefix), std::move(middleware));
}

Response Engine::Serve(const Request& req, const base::Context& ctx) const {
  HandlersChain chain = middleware_;
  if (auto it = routes_.find(RouteKey{req.method, req.path}); it != routes_.end()) {
    chain.insert(chain.end(), it->second.chain.begin(), it->second.chain.end());
  } else {
    const std::string& p = req.path;
    // The length check keeps "/" from being cut to an empty path. A GET of "/admin/keys/" with the
    // query "a=1" is sent to "/admin/keys?a=1" if that route exists; the access logger, being
    // middleware, writes no entry for it.
    if (p.size() > 1 && p.back() == '/' &&
        routes_.contains(RouteKey{req.method, p.substr(0, p.size() - 1)})) {
      Response res;
      res.status = req.method == "GET" ? 301 : 307;
      res.location = p.substr(0, p.size() - 1);
      if (!req.raw_query.empty()) res.location += "?" + req.raw_query;
      return res;
    }
    chain.push_back([](RequestContext& c) { c.Data(404, "text/plain", "404 page not found"); });
  }
  RequestContext c(req, ctx, std::move(chain));
  c.Next();
  return c.TakeResponse();  // a listing's answer may be large: not copied
}

size_t Engine::BodyLimit(const std::string& method, const std::string& path) const {
  auto it = routes_.find(RouteKey{method, path});
  return it == routes_.end() ? 0 : it->second.options.max_body_bytes;
}

}  // namespace http
