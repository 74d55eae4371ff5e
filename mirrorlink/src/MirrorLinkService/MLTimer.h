// A periodic timer with three indices (0 location push, 1 GPS push, 2 long
// key press). Each running index has a thread of its own that calls the
// handler at every expiry, so expiries never run in signal context and each
// object's expiries reach that object's handler: timers of several objects
// run side by side, each with its own period.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <signal.h>

class MLTimer {
 public:
  // `handler` receives SIGRTMIN, as the signal handler of a POSIX timer would.
  explicit MLTimer(void (*handler)(int));
  // Stops every index; an expiry in progress finishes first.
  virtual ~MLTimer();

  // Starts index 0..2 with a first expiry and period of `ms` (divided by the
  // test time scale); a running index or another index does nothing.
  void start(int ms, int index);
  // Stops a running index; an expiry in progress finishes first (unless the
  // handler itself stops its timer). An idle or unknown index does nothing.
  void stop(int index);
  // Replaces the handler from the next start on.
  void link(void (*handler)(int));
  bool isRunning(int index);

  // The timer value of `ms`: first expiry and period ms/1000 s and
  // (ms mod 1000) * 1000000 ns.
  static struct itimerspec interval(int ms);

  static constexpr int kIndices = 3;

 private:
  struct Slot {
    std::thread thread;
    bool running = false;
    bool stopping = false;
  };
  void expiries(int index, void (*handler)(int), long long period_ns);

  void (*m_handler)(int);
  Slot m_slots[kIndices];
  std::mutex m_lock;  // guards m_handler and m_slots
  std::condition_variable m_wake;
};
