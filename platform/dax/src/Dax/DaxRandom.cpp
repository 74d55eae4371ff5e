#include "DaxRandom.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// xorshift64*, one state per process; 0 means "not seeded yet": the first
// draw then seeds it from the clock and the pid.
std::atomic<uint64_t> g_dax_random_state{0};

}  // namespace

void DaxRandom::seed(uint64_t value) {
  // 0 would be the fixed point of xorshift; map it to another fixed value
  // so that every seed gives a repeatable sequence.
  g_dax_random_state.store(value ? value : 0x9E3779B97F4A7C15ull);
}

uint32_t DaxRandom::next() {
  uint64_t s = g_dax_random_state.load();
  uint64_t next;
  do {
    uint64_t x = s;
    if (x == 0) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      x = (static_cast<uint64_t>(ts.tv_sec) * 1000000007u) ^ static_cast<uint64_t>(ts.tv_nsec) ^
          (static_cast<uint64_t>(getpid()) << 32) ^ 0x9E3779B97F4A7C15ull;
    }
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    next = x;
  } while (!g_dax_random_state.compare_exchange_weak(s, next));
  return static_cast<uint32_t>((next * 0x2545F4914F6CDD1Dull) >> 32);
}
