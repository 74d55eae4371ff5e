// DaxSignal and the monotonic condition: set-once bits, creation statuses,
// timed waits on the monotonic clock, and waking waiters on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DaxSignal.h"

namespace {

TEST(DaxSignalTest, BitsAreSetOnlyWhenNoneOfThemIsSetYet) {
  struct Step {
    int bits;
    uint32_t flags_after;
  };
  // A start-up signal: 0x1 authenticated, 0x2 identified, 0x8 failed with the
  // error in bits 4 and up, so that the first failure stays.
  const Step kSteps[] = {
      {0x1, 0x1},
      {0x1, 0x1},                         // already set: nothing changes
      {0x3, 0x1},                         // one of them set: nothing changes
      {0x2, 0x3},
      {(30 << 4) | 0x8, 0x3 | (30 << 4) | 0x8},
      {(19 << 4) | 0x8, 0x3 | (30 << 4) | 0x8},  // a later failure does not replace it
  };
  DaxSignal signal;
  ASSERT_EQ(signal.Create(), DAX_OK);
  for (const Step& s : kSteps) {
    EXPECT_EQ(signal.broadcast_bitwise_or(s.bits), 0) << s.bits;
    EXPECT_EQ(signal.flags(), s.flags_after) << s.bits;
  }
}

TEST(DaxSignalTest, CreationStatuses) {
  DaxSignal signal;
  EXPECT_EQ(signal.mutex_status(), -1);
  EXPECT_EQ(signal.condition_status(), -1);
  EXPECT_EQ(signal.flags(), 0u);
  EXPECT_EQ(signal.broadcast_bitwise_or(0x1), DAXERR_NOT_AVAILABLE) << "used before Create";
  EXPECT_EQ(signal.wait(0x1, 0, nullptr), DAXERR_NOT_AVAILABLE);
  ASSERT_EQ(signal.Create(), DAX_OK);
  EXPECT_EQ(signal.mutex_status(), 0);
  EXPECT_EQ(signal.condition_status(), 0);
  EXPECT_EQ(signal.Create(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(signal.mutex_status(), 0) << "a second Create changed the signal";

  DaxMonotonicCondition condition;
  EXPECT_EQ(condition.status(), -1);
  EXPECT_EQ(condition.Create(), DAX_OK);
  EXPECT_EQ(condition.Create(), DAXERR_NOT_AVAILABLE);
  condition.Destroy();
  EXPECT_EQ(condition.status(), -1);
  EXPECT_EQ(condition.Create(), DAX_OK) << "a destroyed condition can be made again";
}

TEST(DaxSignalTest, TimedWaitEndsOnTheMonotonicClock) {
  DaxSignal signal;
  ASSERT_EQ(signal.Create(), DAX_OK);
  uint32_t flags = 0xFFFF;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signal.wait(0x4, 30, &flags), DAXERR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_EQ(flags, 0u);
  // Bits set before the wait are seen at once.
  signal.broadcast_bitwise_or(0x4);
  EXPECT_EQ(signal.wait(0x6, 0, &flags), DAX_OK);
  EXPECT_EQ(flags, 0x4u);

  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  struct timespec deadline = DaxMonotonicDeadline(1999);
  int64_t delta_ms = (deadline.tv_sec - before.tv_sec) * 1000 + (deadline.tv_nsec - before.tv_nsec) / 1000000;
  EXPECT_GE(delta_ms, 1998);
  EXPECT_LE(delta_ms, 2100);
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
}

TEST(DaxSignalTest, BroadcastWakesEveryWaiter) {
  DaxSignal signal;
  ASSERT_EQ(signal.Create(), DAX_OK);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      uint32_t flags = 0;
      if (signal.wait(0x2, DaxSignal::kInfinite, &flags) == DAX_OK && (flags & 0x2)) ++woken;
    });
  }
  signal.broadcast_bitwise_or(0x1);  // not what they wait for
  signal.broadcast_bitwise_or(0x2);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
