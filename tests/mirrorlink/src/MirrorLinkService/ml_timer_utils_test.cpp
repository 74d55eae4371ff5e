// MLTimer (intervals, idle starts and stops, two timers side by side) and
// MlUtils.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "MLTimer.h"
#include "MlUtils.h"

namespace {

// Checks the timer against real waiting time and the text helpers against small tables. The
// timer's handlers are plain functions that receive a signal number and nothing else, so they
// report through these atomic globals, which the timer test reads after stopping both timers.
std::atomic<int> g_first{0};
std::atomic<int> g_second{0};
std::atomic<bool> g_firstOnItsThread{true};

// Despite the flag's name, what is checked is the signal number handed in, which must be SIGRTMIN.
void OnFirst(int signal) {
  if (signal != SIGRTMIN) g_firstOnItsThread = false;
  ++g_first;
}
void OnSecond(int) { ++g_second; }

TEST(MLTimer, IntervalOfMilliseconds) {
  struct Case {
    int ms;
    time_t sec;
    long nsec;
  } cases[] = {{1500, 1, 500000000}, {500, 0, 500000000}, {1000, 1, 0}, {0, 0, 0}};
  // 1500 ms splits into 1 s and 500 * 1000000 ns. First expiry and period are equal, so the timer
  // repeats; 0 gives all zeros, which disarms a POSIX timer.
  for (const Case& c : cases) {
    struct itimerspec value = MLTimer::interval(c.ms);
    EXPECT_EQ(value.it_value.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(value.it_value.tv_nsec, c.nsec) << c.ms;
    EXPECT_EQ(value.it_interval.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(value.it_interval.tv_nsec, c.nsec) << c.ms;
  }
}

TEST(MLTimer, TwoTimersKeepTheirOwnHandlerAndPeriod) {
  MLTimer first(OnFirst), second(OnSecond);
  first.stop(1);  // idle: nothing
  first.stop(3);  // unknown: nothing
  first.start(20, 1);
  first.start(500, 1);  // running: unchanged
  first.start(20, 3);   // unknown index: nothing
  EXPECT_FALSE(first.isRunning(3));
  second.start(20, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  first.stop(1);
  second.stop(2);
  int firstCount = g_first, secondCount = g_second;
  // 300 ms hold about 15 periods of 20 ms; asking for 8 leaves slack for a busy machine.
  EXPECT_GE(firstCount, 8);  // about 15 at 20 ms, not 0 at 500 ms
  EXPECT_GE(secondCount, 8);
  EXPECT_TRUE(g_firstOnItsThread);
  // Three periods long, so a timer still running would raise the counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(g_first, firstCount);  // nothing after the stop
  EXPECT_EQ(g_second, secondCount);
  EXPECT_FALSE(first.isRunning(1));
}

TEST(MlUtils, TextAndBufferUtilities) {
  MlUtils* utils = MlUtils::getInstance();
  EXPECT_EQ(utils, MlUtils::getInstance());
  EXPECT_EQ(utils->int_to_hex(255), "0xff");
  EXPECT_EQ(utils->int_to_hex(-1), "0xffffffff");
  EXPECT_EQ(utils->int_to_hex(0), "0x0");
  struct CharCase {
    char c;
    int value;
  } chars[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'g', 0}, {' ', 0}};
  // A character that is no hex digit gives 0, just as '0' does, so the result alone cannot reveal
  // bad input.
  for (const CharCase& c : chars) EXPECT_EQ(utils->char2int(c.c), c.value) << c.c;

  unsigned char out[6] = {};
  int length = -1;
  utils->hexa_to_binary("0a1B", length, out, sizeof out);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  struct Refused {
    const char* text;
    size_t capacity;
  } refused[] = {{"0a1", 6}, {"00112233445566", 6}, {nullptr, 6}};
  // An odd digit count, seven bytes for a capacity of six, and null: the length and the first
  // output byte stay as they were.
  for (const Refused& r : refused) {
    unsigned char guarded[8];
    std::memset(guarded, 0xEE, sizeof guarded);
    length = 7;
    utils->hexa_to_binary(r.text, length, guarded, r.capacity);
    EXPECT_EQ(length, 7) << (r.text ? r.text : "null");
    EXPECT_EQ(guarded[0], 0xEE);
  }
  char dst[8];
  // The size includes the terminator: 4 leaves room for "RGB".
  EXPECT_STREQ(utils->xstrncpy(dst, "RGB565", 4), "RGB");
  EXPECT_STREQ(utils->xstrncpy(dst, nullptr, sizeof dst), "");
  EXPECT_STREQ(utils->xstrncpy(dst, "longer than eight", sizeof dst), "longer ");
  EXPECT_EQ(MlUtils::hexToInt("0x1A00"), 0x1A00);
  EXPECT_EQ(MlUtils::hexToInt("FFFFFFFF"), -1);
  EXPECT_EQ(MlUtils::hexToInt(nullptr), 0);
}

}  // namespace
