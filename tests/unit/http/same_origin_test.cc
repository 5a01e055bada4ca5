// SameOrigin: tables of the headers a browser sends (or not) against the
// verdict, for changes and for the reads named as checked, and the check in
// a request chain.
#include "http/same_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace http {
namespace {

using Opt = std::optional<std::string_view>;
constexpr Opt kNone = std::nullopt;

TEST(SameOrigin, Verdicts) {
  struct Case {
    std::string method;
    Opt fetch_site, origin, host;
    bool allowed;
  } cases[] = {
      // Reading methods always pass.
      {"GET", "cross-site", "http://evil", "h", true},
      {"HEAD", "cross-site", kNone, "h", true},
      // Sec-Fetch-Site decides when present, whatever Origin says.
      {"POST", "same-origin", kNone, "h", true},
      {"POST", "none", kNone, "h", true},
      {"POST", "cross-site", kNone, "h", false},
      {"POST", "same-site", kNone, "h", false},
      {"POST", "", kNone, "h", false},
      {"POST", "Same-Origin", kNone, "h", false},
      {"DELETE", "cross-site", "http://h", "h", false},
      {"POST", "same-origin", "http://evil", "h", true},
      {"PUT", "cross-site", kNone, "h", false},
      // Neither header: tooling passes.
      {"POST", kNone, kNone, "h", true},
      {"POST", kNone, kNone, kNone, true},
      // Origin against Host, default ports by the origin's scheme.
      {"POST", kNone, "http://h", "h", true},
      {"POST", kNone, "http://h", "h:80", true},
      {"POST", kNone, "http://h:80", "h", true},
      {"POST", kNone, "https://h", "h:443", true},
      {"POST", kNone, "https://h:443", "h", true},
      {"POST", kNone, "http://H.Example:8080", "h.example:8080", true},
      {"POST", kNone, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"POST", kNone, "http://[::1]:8080", "[::1]:8080", true},
      {"POST", kNone, "https://h", "h:80", false},
      {"POST", kNone, "http://h", "h:443", false},
      {"POST", kNone, "http://h:8080", "h", false},
      {"POST", kNone, "http://h", "h:8080", false},
      {"POST", kNone, "http://evil", "h", false},
      {"POST", kNone, "http://h.evil", "h", false},
      {"POST", kNone, "http://[::1]:8080", "[::2]:8080", false},
      // Malformed or opaque origins, a missing Host.
      {"POST", kNone, "null", "h", false},
      {"POST", kNone, "", "h", false},
      {"POST", kNone, "h", "h", false},
      {"POST", kNone, "ftp://h", "h", false},
      {"POST", kNone, "http://h/", "h", false},
      {"POST", kNone, "http://u@h", "h", false},
      {"POST", kNone, "http://h:", "h", false},
      {"POST", kNone, "http://h:0", "h:0", false},
      {"POST", kNone, "http://h:x", "h", false},
      {"POST", kNone, "http://", "", false},
      {"POST", kNone, "http://h", kNone, false},
      {"POST", kNone, "http://h", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOriginAllows(c.method, c.fetch_site, c.origin, c.host), c.allowed)
        << c.method << " site=" << c.fetch_site.value_or("(none)") << " origin=" << c.origin.value_or("(none)")
        << " host=" << c.host.value_or("(none)");
  }
}

TEST(SameOrigin, CheckedReadsAsAnyOtherMethod) {
  struct Case {
    std::string method;
    Opt fetch_site, origin, host;
    bool allowed;
  } cases[] = {
      // What another site's page makes the browser send: an image, a
      // no-cors or cors fetch, a link followed, a form with method GET.
      {"GET", "cross-site", kNone, "h", false},
      {"GET", "same-site", kNone, "h", false},
      {"HEAD", "cross-site", kNone, "h", false},
      {"GET", "cross-site", "http://evil", "h", false},
      {"GET", "", kNone, "h", false},
      // An older browser's cors fetch from elsewhere carries only Origin.
      {"GET", kNone, "http://evil", "h", false},
      {"GET", kNone, "null", "h", false},
      // The service's own page, the user's own doing (a typed address or a
      // bookmark), a matching origin, and tooling pass.
      {"GET", "same-origin", kNone, "h", true},
      {"GET", "none", kNone, "h", true},
      {"GET", kNone, "http://h:8080", "h:8080", true},
      {"GET", kNone, kNone, "h", true},
      {"HEAD", kNone, kNone, kNone, true},
      // Other methods are checked the same way, named or not.
      {"POST", "cross-site", kNone, "h", false},
      {"POST", "same-origin", kNone, "h", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOriginAllows(c.method, c.fetch_site, c.origin, c.host, true), c.allowed)
        << c.method << " site=" << c.fetch_site.value_or("(none)") << " origin=" << c.origin.value_or("(none)")
        << " host=" << c.host.value_or("(none)");
  }
}

TEST(SameOrigin, InAChain) {
  Engine engine;
  engine.Use(SameOrigin());
  int ran = 0;
  RouterGroup g = engine.Group("");
  g.POST("/add", [&](RequestContext& c) {
    ++ran;
    c.JSON(200, "{}");
  });
  Request req{"POST", "/add", "", {{"host", "h:8080"}, {"origin", "http://h:8080"}}, "{}", "127.0.0.1"};
  EXPECT_EQ(engine.Serve(req, base::Context::Background()).status, 200);
  EXPECT_EQ(ran, 1);

  // Header names in any case; the first of a repeated header counts.
  req.headers = {{"Host", "h:8080"}, {"SEC-FETCH-SITE", "cross-site"}, {"Sec-Fetch-Site", "same-origin"}};
  Response res = engine.Serve(req, base::Context::Background());
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.content_type, "");
  EXPECT_EQ(ran, 1);
}

TEST(SameOrigin, OnlyTheNamedReadsAreChecked) {
  Engine engine;
  engine.Use(SameOrigin({"/admin/keys"}));
  RouterGroup g = engine.Group("");
  g.GET("/admin/keys", [](RequestContext& c) { c.JSON(200, "[]"); });
  g.GET("/admin/console", [](RequestContext& c) { c.Data(200, "text/html", "page"); });
  // A link on another site, followed: a top-level navigation.
  const std::vector<std::pair<std::string, std::string>> navigation = {
      {"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-User", "?1"}};
  const std::vector<std::pair<std::string, std::string>> image = {
      {"Host", "h"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/admin/console", navigation, 200},
      {"/admin/console", image, 200},
      {"/admin/keys", navigation, 403},
      {"/admin/keys", image, 403},
      {"/admin/keys", {{"Host", "h"}, {"sec-fetch-site", "same-origin"}}, 200},
      {"/admin/keys", {{"Host", "h"}}, 200},
  };
  for (const auto& c : cases) {
    Request req{"GET", c.path, "", c.headers, "", "127.0.0.1"};
    EXPECT_EQ(engine.Serve(req, base::Context::Background()).status, c.status) << c.path << " " << c.headers.size();
  }
}

}  // namespace
}  // namespace http
