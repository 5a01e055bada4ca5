// SameOrigin: a table of the headers a browser sends (or not) against the
// verdict, and the check in a request chain.
#include "http/same_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace http
