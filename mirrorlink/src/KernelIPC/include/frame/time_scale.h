// The test-only time divisor MIRRORLINK_TIME_SCALE (read once): tests shorten
// the library's waits with it; unset, every wait keeps its value.
#pragma once

#include <chrono>

namespace frame {

// The divisor, at least 1.
long time_scale();

// `duration` divided by the divisor.
template <typename Duration>
std::chrono::nanoseconds scaled(Duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration) / time_scale();
}

}  // namespace frame
