/*
 * Checks how a count, an offset and a signed limit become a half-open range from first up to, but
 * not including, last. A negative limit counts backwards and includes the value at the offset:
 * offset 3 with limit -2 gives 2 to 4, values c and d. An offset at or past the end gives an empty
 * range at count.
 */
#include "hox/service/browser/matchlist/matchlist_page.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(MatchlistPageTest, SelectsThePageOfAList) {
  struct Case {
    const char* name;
    std::size_t count;
    std::uint64_t offset;
    std::int64_t limit;
    std::size_t first;
    std::size_t last;
  };
  // Five values a..e.
  const Case cases[] = {
      {"start 1 limit 2", 5, 1, 2, 1, 3},
      {"start 3 limit 10", 5, 3, 10, 3, 5},
      {"start 5", 5, 5, 2, 5, 5},
      {"start beyond the end", 5, 9, 2, 5, 5},
      {"limit 0", 5, 2, 0, 2, 2},
      {"start 3 limit -2", 5, 3, -2, 2, 4},
      {"start 1 limit -5", 5, 1, -5, 0, 2},
      {"start 0 limit -1", 5, 0, -1, 0, 1},
      {"empty list", 0, 0, 10, 0, 0},
      {"largest limit", 5, 2, std::numeric_limits<std::int64_t>::max(), 2, 5},
      {"smallest limit", 5, 4, std::numeric_limits<std::int64_t>::min(), 0, 5},
      {"largest offset", 5, std::numeric_limits<std::uint64_t>::max(), -3, 5, 5},
  };
  for (const Case& c : cases) {
    const hox::MatchlistPage page = hox::MatchlistPage::Select(c.count, c.offset, c.limit);
    EXPECT_EQ(c.first, page.first) << c.name;
    EXPECT_EQ(c.last, page.last) << c.name;
    // Holds for the extreme rows too, where simply adding limit to offset would overflow.
    EXPECT_LE(page.first, page.last) << c.name;
    EXPECT_LE(page.last, c.count) << c.name;
  }
}

}  // namespace
