// Header fields added by a handler: they go out with whichever answer the
// chain ends with, and a replaced answer carries only its own.
#include "http/context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(AddHeader, GoesOutWithEveryAnswerForm) {
  struct Case {
    const char* name;
    HandlerFunc answer;  // runs after a middleware added two fields
    int status;
    std::string content_type, body;
  } cases[] = {
      {"status only", [](RequestContext& c) { c.AbortWithStatus(401); }, 401, "", ""},
      {"status only with error", [](RequestContext& c) { c.AbortWithError(500, base::Error("down")); }, 500, "", ""},
      {"JSON", [](RequestContext& c) { c.JSON(200, "{}"); }, 200, std::string(kContentTypeJSON), "{}"},
      {"data", [](RequestContext& c) { c.Data(200, "text/css", "a{}"); }, 200, "text/css", "a{}"},
      {"empty success", [](RequestContext&) {}, 200, "", ""},
  };
  for (auto& c : cases) {
    Engine engine;
    RouterGroup g = engine.Group("", {[](RequestContext& ctx) {
                                  ctx.AddHeader("X-One", "1");
                                  ctx.AddHeader("X-One", "again");  // named twice: sent twice
                                }});
    g.GET("/p", c.answer);
    const Request req{"GET", "/p", "", {}, "", "127.0.0.1"};
    const Response res = engine.Serve(req, base::Context::Background());
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.content_type, c.content_type) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.headers, (Fields{{"X-One", "1"}, {"X-One", "again"}})) << c.name;
  }
}

TEST(AddHeader, ResetReplacesThem) {
  Engine engine;
  RouterGroup g = engine.Group("");
  g.GET("/p", [](RequestContext& c) {
    c.AddHeader("X-Page", "yes");
    c.Reset(Response{500, {}, {}, {}, {}});  // e.g. a failure found later
  });
  const Response res = engine.Serve(Request{"GET", "/p", "", {}, "", "127.0.0.1"}, base::Context::Background());
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.headers.empty());
}

}  // namespace
}  // namespace http
