// A periodic timer with three indices (0 location push, 1 GPS push, 2 long
// key press). Each expiry runs the handler on a timer thread of its own, and
// each object's expiries reach that object's handler, so timers of several
// objects run side by side.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include <signal.h>

class MLTimer {
 public:
  // `handler` receives SIGRTMIN, as a signal handler would.
  explicit MLTimer(void (*handler)(int));
  // Stops every index; an expiry in progress finishes first.
  virtual ~MLTimer();

  // Starts index 0..2 with a first expiry and period of `ms` (divided by the
  // test time scale); a running index or another index does nothing.
  void start(int ms, int index);
  // Stops a running index (an expiry in progress finishes first); an idle or
  // unknown index does nothing.
  void stop(int index);
  // Replaces the handler from the next start on.
  void link(void (*handler)(int));
  bool isRunning(int index);

  // The timer value of `ms`: first expiry and period ms/1000 s and
  // (ms mod 1000) * 1000000 ns.
  static struct itimerspec interval(int ms);

  static constexpr int kIndices = 3;

 private:
  void (*m_handler)(int);
  timer_t m_timerIds[kIndices] = {};
  bool m_running[kIndices] = {};
  std::uint64_t m_tokens[kIndices] = {};
  std::mutex m_lock;  // guards the ids, flags and tokens
};
