#include "client/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

TEST(Table, ColumnsAsWideAsTheirWidestCell) {
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"A", "BB", "C"}, {"ccc", "d", "e"}}, "A    BB  C\nccc  d   e\n"},
      // No blanks end a line, whether the last cell or the ones before it are empty.
      {{{"", "NAME", ""}, {"*", "home", "x"}}, "   NAME\n*  home  x\n"},
      // A shorter row stops at its last cell; a longer one widens the table.
      {{{"STATUS", "KEY"}, {"ok"}, {"pending", "k", "comment"}}, "STATUS   KEY\nok\npending  k    comment\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Table(c.rows), c.want);
}

}  // namespace
}  // namespace client
