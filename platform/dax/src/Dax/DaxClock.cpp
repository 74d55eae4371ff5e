/*
 * Reads wall-clock seconds and monotonic milliseconds, each from the system clock unless a
 * replacement function is installed; installing null brings the system clock back.
 */
#include "DaxClock.h"

#include <time.h>

namespace {

uint64_t (*g_real_time_source)() = nullptr;
uint64_t (*g_monotonic_source)() = nullptr;

}  // namespace

uint64_t DaxRealTimeSeconds() {
  // Loaded once, so the check and the call use the same pointer even if another thread swaps it.
  uint64_t (*source)() = __atomic_load_n(&g_real_time_source, __ATOMIC_ACQUIRE);
  if (source) return source();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

void DaxSetRealTimeSource(uint64_t (*seconds)()) { __atomic_store_n(&g_real_time_source, seconds, __ATOMIC_RELEASE); }

uint64_t DaxMonotonicMs() {
  uint64_t (*source)() = __atomic_load_n(&g_monotonic_source, __ATOMIC_ACQUIRE);
  if (source) return source();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 345678901 ns give 2345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void DaxSetMonotonicSource(uint64_t (*ms)()) { __atomic_store_n(&g_monotonic_source, ms, __ATOMIC_RELEASE); }

bool DaxMonotonicIsReplaced() { return __atomic_load_n(&g_monotonic_source, __ATOMIC_ACQUIRE) != nullptr; }
