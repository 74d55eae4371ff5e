/*
 * Reads the monotonic clock and returns it in whole microseconds.
 */
#include "include/cef_trace.h"

#include <time.h>

int64 CefNowFromSystemTraceTime() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
