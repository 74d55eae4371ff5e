#ifndef DAX_NAV_CLOCK_H
#define DAX_NAV_CLOCK_H

// The navigator's clock thread: timers on the output's presentation clock
// (engine time) and reference timers on the monotonic clock (DaxMonotonicMs,
// so that a test clock moves them). Each expiry calls its client on the
// clock thread, without the clock's lock; clients only post commands there.
// A timer armed again under the same id replaces the one before.
//
// The presentation clock has no way to tell when it reaches a time, and a
// test monotonic clock none either: while such timers are armed the thread
// looks every few milliseconds.

#include <pthread.h>
#include <time.h>

#include "DaxSignal.h"
#include "DaxThread.h"
#include "DaxTypes.h"

class IDaxNavClockClient {
 public:
  /// A timer on the presentation clock expired.
  virtual void OnClockTimer(uint32_t id, uint32_t param) = 0;
  /// A reference timer expired (deadline as it was armed).
  virtual void OnClockReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) = 0;
  /// The presentation clock now (called on the clock thread).
  virtual DaxTime ClockNow() = 0;

 protected:
  ~IDaxNavClockClient() {}
};

class DaxNavClock {
 public:
  DaxNavClock();
  /// Exit.
  ~DaxNavClock();
  DaxNavClock(const DaxNavClock&) = delete;
  DaxNavClock& operator=(const DaxNavClock&) = delete;

  /// Starts the clock thread for client: 0; 13 when it runs; 12 when the
  /// lock, the condition or the thread cannot be made.
  VelmoraError Init(IDaxNavClockClient* client);
  /// Stops and joins the thread; armed timers are dropped. 0 also when it
  /// does not run. Not from the clock thread itself (13).
  VelmoraError Exit();
  /// Arms timer id for presentation time at: 0; 13 when the thread does
  /// not run; 12 when every slot is taken.
  VelmoraError AddTimer(uint32_t id, uint32_t param, DaxTime at);
  /// Arms reference timer id for deadline (monotonic, DaxMonotonicMs).
  VelmoraError AddReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline);
  /// Timers armed now (tests).
  uint32_t Armed();

  /// Timers the clock holds at once.
  static constexpr uint32_t kSlots = 32;

 private:
  struct Timer {
    bool used;
    bool reference;
    uint32_t id;
    uint32_t param;
    DaxTime at;               // presentation timers
    struct timespec deadline;  // reference timers
  };
  static int32_t ThreadEntry(void* self);
  void Run();
  VelmoraError Arm(bool reference, uint32_t id, uint32_t param, DaxTime at, const struct timespec& deadline);

  IDaxNavClockClient* m_client = nullptr;
  pthread_mutex_t m_mutex;
  int m_mutex_status = -1;
  DaxMonotonicCondition m_cond;
  DaxThread m_thread;
  pthread_t m_thread_id;
  bool m_id_set = false;  // m_thread_id holds the running thread
  bool m_running = false;
  bool m_stop = false;
  Timer m_timers[kSlots];
};

#endif  // DAX_NAV_CLOCK_H
