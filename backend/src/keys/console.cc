#include "keys/console.h"

#include <string>

#include "keys/console_files.h"

namespace tandrel {
namespace {

constexpr std::string_view kPagePath = "/admin/console";

struct Served {
  std::string_view route;  // relative to "/admin"
  std::string_view file;
  std::string_view content_type;
};

constexpr Served kServed[] = {
    {"/console", "console.html", "text/html; charset=utf-8"},
    {"/console.css", "console.css", "text/css; charset=utf-8"},
    {"/console.js", "console.js", "text/javascript; charset=utf-8"},
};

// First in the console's chain, so that its headers go out with whatever
// answer the chain ends with.
void AddConsoleHeaders(http::RequestContext& c) {
  for (const auto& [name, value] : kConsoleHeaders) c.AddHeader(std::string(name), std::string(value));
}

// Runs the rest of the chain; a status-only 401 of the page becomes the
// readable refusal.  Other answers pass unchanged.
void ReadableRefusal(http::RequestContext& c) {
  c.Next();
  if (c.request().path == kPagePath && c.response().status == 401 && c.response().body.empty()) {
    c.Data(401, "text/html; charset=utf-8", std::string(ConsoleFile("refused.html")));
  }
}

}  // namespace

std::string_view ConsoleFile(std::string_view name) {
  for (const auto& f : ConsoleFiles()) {
    if (f.name == name) return f.bytes;
  }
  return {};
}

void RegisterConsole(http::Engine& engine, http::HandlerFunc admin_check) {
  http::RouterGroup group = engine.Group("/admin", {AddConsoleHeaders, ReadableRefusal, std::move(admin_check)});
  for (const Served& s : kServed) {
    const std::string_view body = ConsoleFile(s.file);
    group.GET(s.route, [body, type = s.content_type](http::RequestContext& c) {
      c.Data(200, std::string(type), std::string(body));
    });
  }
}

}  // namespace tandrel
