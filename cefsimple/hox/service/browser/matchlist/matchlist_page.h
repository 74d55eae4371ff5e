// Which values of a matchlist's list attribute one answer shows.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_PAGE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_PAGE_H_

#include <cstddef>
#include <cstdint>

namespace hox {

struct MatchlistPage {
  // Half-open index range [first, last) of the values shown.
  std::size_t first = 0;
  std::size_t last = 0;

  // The page of a list of count values that starts at offset with limit:
  // - an offset at or beyond the end gives an empty page;
  // - a limit of 0 or more gives up to limit values from the offset on;
  // - a negative limit gives up to -limit values that end with the value at
  //   the offset itself (so -1 is the offset's value alone).
  // Every combination, however large, stays within [0, count].
  static MatchlistPage Select(std::size_t count, std::uint64_t offset, std::int64_t limit) {
    MatchlistPage page;
    if (offset >= count) {
      page.first = page.last = count;
      return page;
    }
    if (limit >= 0) {
      const std::uint64_t room = count - offset;
      page.first = static_cast<std::size_t>(offset);
      page.last = static_cast<std::size_t>(
          offset + (static_cast<std::uint64_t>(limit) < room ? static_cast<std::uint64_t>(limit) : room));
      return page;
    }
    // offset < count here, so offset + 1 values end at the offset.
    const std::uint64_t wanted = limit == INT64_MIN ? UINT64_MAX : static_cast<std::uint64_t>(-limit);
    const std::uint64_t available = offset + 1;
    page.last = static_cast<std::size_t>(offset + 1);
    page.first = static_cast<std::size_t>(wanted >= available ? 0 : available - wanted);
    return page;
  }
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_MATCHLIST_MATCHLIST_PAGE_H_
