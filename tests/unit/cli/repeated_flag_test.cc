// A flag given many times keeps every value, in order, on every run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

TEST(StringArrayFlag, KeepsEveryValueInOrder) {
  Args seen;
  auto root = std::make_unique<Command>();
  root->use = "tool";
  auto sync = std::make_unique<Command>();
  sync->use = "sync";
  sync->Flags().StringArray("exclude", 'x', "leave `PATTERN` out (may be repeated)");
  sync->run = [&seen](Command& c, const Args&) -> base::Status {
    seen = c.Flags().GetStrings("exclude");
    return base::OK();
  };
  root->AddCommand(std::move(sync));
  Output quiet{[](std::string_view) {}, [](std::string_view) {}};
  struct Case {
    Args args;
    Args want;
  } cases[] = {
      {{"sync", "--exclude", "a", "--exclude=b", "-x", "c", "-xd", "-x=e"}, {"a", "b", "c", "d", "e"}},
      {{"sync", "--exclude", "--weird"}, {"--weird"}},
      {{"sync"}, {}},  // values from an earlier run are gone
  };
  for (const auto& c : cases) {
    seen = {"unset"};
    ASSERT_TRUE(Execute(*root, c.args, quiet));
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace cli
