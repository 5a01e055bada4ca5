// The "version" command: JSON bytes and the three-line fallback.
#include <gtest/gtest.h>

#include <string>

#include "frontend/buildinfo.h"
#include "cli/command.h"
#include "frontend/version.h"

namespace tandrel {
namespace {

TEST(Version, JSONString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"0.1.0", R"("0.1.0")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"a\xffz", R"("a\ufffdz")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.want);
}

TEST(Version, RendersExactBytes) {
  // The fields are given in the order commit, date, version.
  auto json = RenderVersionJSON({"abc<1>", "2025-05-09_09:53:28", "1.2&3"});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\n"
            "    \"commit\": \"abc\\u003c1\\u003e\",\n"
            "    \"date\": \"2025-05-09_09:53:28\",\n"
            "    \"version\": \"1.2\\u00263\"\n"
            "}\n");
}

TEST(Version, FallbackLines) {
  std::string out;
  // The renderer is a parameter, so a failing one can be passed in to reach the plain lines.
  WriteVersion([&](std::string_view s) { out += s; }, {"c1", "d1", "v1"},
               [](const BuildRecord&) -> base::Result<std::string> { return base::Fail("cannot render"); });
  EXPECT_EQ(out, "commit: c1\ndate: d1\nversion: v1\n");
}

TEST(Version, CommandPrintsCompiledRecordAndIgnoresArguments) {
  cli::Command root;
  root.use = "tandrel";
  root.AddCommand(versionCommand());
  std::string out, err;
  cli::Output io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
  ASSERT_TRUE(cli::Execute(root, {"version", "extra", "args"}, io));
  // Expected text is built from the compiled values, so the test holds for any build.
  EXPECT_EQ(out, "{\n    \"commit\": " + JSONString(qarBuild) + ",\n    \"date\": " + JSONString(qarBuildDate) +
                     ",\n    \"version\": " + JSONString(qarVersion) + "\n}\n");
  EXPECT_EQ(err, "");
}

TEST(Version, BuildRecordIsSet) {
  EXPECT_STRNE(qarBuild, "");
  EXPECT_STRNE(qarVersion, "");
  // Like 2025-05-09_09:53:28.
  std::string date = qarBuildDate;
  // Stops the test on a wrong length, before positions are compared.
  ASSERT_EQ(date.size(), 19u) << date;
  for (size_t i = 0; i < date.size(); ++i) {
    // Builds the expected shape position by position, where '9' stands for any digit: dashes at 4
    // and 7, an underscore at 10, colons at 13 and 16.
    char want = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? ':' : '9';
    if (want == '9') {
      EXPECT_TRUE(date[i] >= '0' && date[i] <= '9') << date;
    } else {
      EXPECT_EQ(date[i], want) << date;
    }
  }
}

}  // namespace
}  // namespace tandrel
