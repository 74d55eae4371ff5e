/*
 * Runs a handler periodically on one thread per index. start launches a thread in expiries, which
 * sleeps on m_wake until its next deadline; stop sets the slot's stopping flag, wakes the sleepers
 * and joins. All slots share one mutex and one condition variable, so each woken thread checks its
 * own flag.
 */
#include "MLTimer.h"

#include <chrono>

#include <frame/time_scale.h>

MLTimer::MLTimer(void (*handler)(int)) : m_handler(handler) {}

MLTimer::~MLTimer() {
  for (int i = 0; i < kIndices; ++i) stop(i);
}

// For 1500 ms this gives 1 s and 500000000 ns.
struct itimerspec MLTimer::interval(int ms) {
  struct itimerspec value = {};
  value.it_value.tv_sec = ms / 1000;
  value.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  value.it_interval = value.it_value;
  return value;
}

void MLTimer::start(int ms, int index) {
  if (index < 0 || index >= kIndices) return;
  std::lock_guard<std::mutex> lock(m_lock);
  Slot& slot = m_slots[index];
  if (slot.running) return;
  struct itimerspec value = interval(ms);
  long long period_ns = (static_cast<long long>(value.it_interval.tv_sec) * 1000000000LL +
                         value.it_interval.tv_nsec) / frame::time_scale();
  // 500 ms at a time scale of 1000 would be 500000 ns and is raised to 1 ms.
  if (period_ns < 1000000) period_ns = 1000000;  // at most a thousand expiries a second
  if (slot.thread.joinable()) slot.thread.join();  // a thread that stopped itself
  slot.running = true;
  slot.stopping = false;
  slot.thread = std::thread(&MLTimer::expiries, this, index, m_handler, period_ns);
}

void MLTimer::expiries(int index, void (*handler)(int), long long period_ns) {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    // Deadlines advance from the previous deadline, not from the handler's end, so the period does
    // not drift; after a handler that overran, the next expiry follows at once.
    next += std::chrono::nanoseconds(period_ns);
    if (m_wake.wait_until(lock, next, [&] { return m_slots[index].stopping; })) return;
    // The handler runs unlocked, so it may call stop or isRunning itself.
    lock.unlock();
    if (handler != nullptr) handler(SIGRTMIN);
    lock.lock();
    if (m_slots[index].stopping) return;
  }
}

void MLTimer::stop(int index) {
  if (index < 0 || index >= kIndices) return;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Slot& slot = m_slots[index];
    if (!slot.running) return;
    slot.running = false;
    slot.stopping = true;
    // Moved out so that the join happens without m_lock, which the loop needs to see the flag and
    // end.
    thread = std::move(slot.thread);
  }
  m_wake.notify_all();
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the handler stopped its own timer: its loop ends on return
  } else if (thread.joinable()) {
    thread.join();
  }
}

void MLTimer::link(void (*handler)(int)) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_handler = handler;
}

bool MLTimer::isRunning(int index) {
  if (index < 0 || index >= kIndices) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  return m_slots[index].running;
}
