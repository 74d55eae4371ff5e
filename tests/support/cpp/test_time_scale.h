// One factor for every bound of the tests that start processes:
// HEADUNIT_TEST_TIME_SCALE (a number above 0, 1 when unset or unusable), as
// the Python helpers (tests/support/python/headunit_e2e.py) read it. A slow
// or loaded machine runs the suite with, say, 3; the tests wait for events,
// so a larger factor only makes a failure take longer to be reported.
#ifndef TESTS_SUPPORT_CPP_TEST_TIME_SCALE_H
#define TESTS_SUPPORT_CPP_TEST_TIME_SCALE_H

#include <stdlib.h>

#include <chrono>

namespace headunit_test {

inline double TimeScale() {
  static const double scale = [] {
    const char* text = getenv("HEADUNIT_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double factor = strtod(text, &end);
    return (*end == '\0' && factor > 0 && factor <= 1000) ? factor : 1.0;
  }();
  return scale;
}

// `bound` on this machine: times the factor.
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(bound);
  return std::chrono::milliseconds(static_cast<long long>(ms.count() * TimeScale()));
}

// Start-up waits (a fake's "ready") are generous before the factor: a
// loaded machine starts a Python fake in seconds, not the usual tenth.
constexpr int kStartupSeconds = 60;

}  // namespace headunit_test

#endif
