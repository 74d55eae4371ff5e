/*
 * Runs one thread that fires two kinds of one-shot timers: presentation timers against the
 * client's ClockNow, and reference timers against DaxMonotonicMs. Init starts the thread, Arm
 * fills a slot and wakes it, and Run hands each due timer to the client. m_mutex guards the timer
 * slots and the run state, and is released around calls to the client. Slots are freed before the
 * callback, so a timer may be armed again from within it.
 */
#include "DaxNavClock.h"

#include "DaxClock.h"

namespace {
// How often the thread looks at clocks that cannot signal their moves.
const uint32_t kNavClockPollMs = 2;

// Parts of a millisecond are dropped: 2 s and 1999999 ns give 2001.
uint64_t NavClockDeadlineMs(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}
}  // namespace

DaxNavClock::DaxNavClock() {
  for (Timer& t : m_timers) t = Timer{};
}

DaxNavClock::~DaxNavClock() {
  Exit();
  m_cond.Destroy();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
}

VelmoraError DaxNavClock::Init(IDaxNavClockClient* client) {
  if (!client) return DAXERR_INVALID_ARG;
  // The mutex and the condition are made once and survive Exit, so a later Init reuses them.
  if (m_mutex_status != 0) {
    m_mutex_status = pthread_mutex_init(&m_mutex, nullptr);
    if (m_mutex_status) return DAXERR_OUT_OF_MEMORY;
  }
  if (m_cond.status() != 0 && m_cond.Create() != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  pthread_mutex_lock(&m_mutex);
  if (m_running) {
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_AVAILABLE;
  }
  m_client = client;
  m_stop = false;
  for (Timer& t : m_timers) t = Timer{};
  m_running = true;
  pthread_mutex_unlock(&m_mutex);
  VelmoraError err = m_thread.init(&DaxNavClock::ThreadEntry, this, "DaxNavClock", 0);
  if (err) {
    pthread_mutex_lock(&m_mutex);
    m_running = false;
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxNavClock::Exit() {
  if (m_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_mutex);
  if (!m_running) {
    pthread_mutex_unlock(&m_mutex);
    return DAX_OK;
  }
  // The thread cannot join itself. m_id_set is checked first because m_thread_id means nothing
  // until Run has stored it.
  if (m_id_set && pthread_equal(m_thread_id, pthread_self())) {
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_AVAILABLE;
  }
  m_stop = true;
  m_cond.Broadcast();
  // Run needs the mutex to see m_stop, so it must be free before the join.
  pthread_mutex_unlock(&m_mutex);
  m_thread.wait_thread();
  pthread_mutex_lock(&m_mutex);
  m_running = false;
  m_id_set = false;
  for (Timer& t : m_timers) t = Timer{};
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

VelmoraError DaxNavClock::Arm(bool reference, uint32_t id, uint32_t param, DaxTime at,
                              const struct timespec& deadline) {
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  if (!m_running || m_stop) {
    pthread_mutex_unlock(&m_mutex);
    return DAXERR_NOT_AVAILABLE;
  }
  Timer* slot = nullptr;
  // The search goes on past a free slot: with slot 0 free and id 7 of the same kind in slot 1,
  // slot 1 is overwritten instead of id 7 being armed twice.
  for (Timer& t : m_timers) {
    if (t.used && t.reference == reference && t.id == id) {
      slot = &t;
      break;
    }
    if (!t.used && !slot) slot = &t;
  }
  VelmoraError err = DAXERR_OUT_OF_MEMORY;
  if (slot) {
    *slot = Timer{true, reference, id, param, at, deadline};
    m_cond.Broadcast();
    err = DAX_OK;
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

VelmoraError DaxNavClock::AddTimer(uint32_t id, uint32_t param, DaxTime at) {
  struct timespec none = {0, 0};
  return Arm(false, id, param, at, none);
}

VelmoraError DaxNavClock::AddReferenceTimer(uint32_t id, uint32_t param, const struct timespec& deadline) {
  return Arm(true, id, param, 0, deadline);
}

uint32_t DaxNavClock::Armed() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t count = 0;
  for (const Timer& t : m_timers) count += t.used ? 1 : 0;
  pthread_mutex_unlock(&m_mutex);
  return count;
}

int32_t DaxNavClock::ThreadEntry(void* self) {
  static_cast<DaxNavClock*>(self)->Run();
  return 0;
}

void DaxNavClock::Run() {
  pthread_mutex_lock(&m_mutex);
  m_thread_id = pthread_self();
  m_id_set = true;
  while (!m_stop) {
    bool presentation = false;
    for (const Timer& t : m_timers) presentation |= t.used && !t.reference;
    pthread_mutex_unlock(&m_mutex);
    // The output's clock is read without the clock's lock: the output may
    // take locks of its own that a thread arming a timer holds.
    DaxTime now = presentation ? m_client->ClockNow() : 0;
    uint64_t now_ms = DaxMonotonicMs();
    pthread_mutex_lock(&m_mutex);
    // Exit may have stopped the clock while the lock was free; leaving here keeps the lock held
    // for the final unlock.
    if (m_stop) break;
    Timer due = Timer{};
    uint64_t next_ms = 0;
    bool have_next = false, poll = false;
    for (Timer& t : m_timers) {
      if (!t.used) continue;
      if (!t.reference) {
        // At most one timer is taken per round. If presentation is false, this timer was armed
        // while the lock was free and now holds no clock reading, so it waits for the next round.
        if (presentation && t.at <= now && !due.used) {
          due = t;
          t.used = false;
        } else {
          poll = true;
        }
        continue;
      }
      uint64_t at = NavClockDeadlineMs(t.deadline);
      if (at <= now_ms && !due.used) {
        due = t;
        t.used = false;
      } else if (!have_next || at < next_ms) {
        next_ms = at;
        have_next = true;
      }
    }
    if (due.used) {
      pthread_mutex_unlock(&m_mutex);
      if (due.reference)
        m_client->OnClockReferenceTimer(due.id, due.param, due.deadline);
      else
        m_client->OnClockTimer(due.id, due.param);
      pthread_mutex_lock(&m_mutex);
      continue;
    }
    if (have_next && DaxMonotonicIsReplaced()) poll = true;
    if (poll) {
      uint32_t wait = kNavClockPollMs;
      // No timer was due, so next_ms lies after now_ms and the difference cannot wrap: 1001 - 1000
      // waits 1 ms instead of 2.
      if (have_next && !DaxMonotonicIsReplaced() && next_ms - now_ms < wait)
        wait = static_cast<uint32_t>(next_ms - now_ms);
      m_cond.WaitFor(&m_mutex, wait);
    } else if (have_next) {
      // A wait beyond 32 bits is cut; the thread then wakes early and works out the rest.
      uint64_t left = next_ms - now_ms;
      m_cond.WaitFor(&m_mutex, left > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(left));
    } else {
      // The lock has been held since the scan, so a broadcast from Arm or Exit cannot be missed.
      m_cond.Wait(&m_mutex);
    }
  }
  pthread_mutex_unlock(&m_mutex);
}
