#include "DaxRandom.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

uint32_t DaxRandom::next() {
  // xorshift64*, one state per process, seeded from the clock and the pid.
  static std::atomic<uint64_t> state{0};
  uint64_t s = state.load();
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
  } while (!state.compare_exchange_weak(s, next));
  return static_cast<uint32_t>((next * 0x2545F4914F6CDD1Dull) >> 32);
}
