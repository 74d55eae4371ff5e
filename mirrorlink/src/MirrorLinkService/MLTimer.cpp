#include "MLTimer.h"

#include <map>
#include <mutex>

#include <frame/time_scale.h>

namespace {

// Live timer indices by token. An expiry looks its handler up under this
// lock and runs it holding the lock, so a stop (which removes the token
// under the lock) never returns while its handler runs, and no expiry runs
// after its stop. Recursive: a handler may stop its own timer.
std::recursive_mutex& Registry() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::map<std::uint64_t, void (*)(int)>& Handlers() {
  static std::map<std::uint64_t, void (*)(int)> handlers;
  return handlers;
}

std::uint64_t g_nextToken = 1;

void OnExpiry(union sigval value) {
  std::lock_guard<std::recursive_mutex> lock(Registry());
  auto it = Handlers().find(static_cast<std::uint64_t>(value.sival_ptr ? reinterpret_cast<std::uintptr_t>(value.sival_ptr) : 0));
  if (it == Handlers().end() || it->second == nullptr) return;
  it->second(SIGRTMIN);
}

}  // namespace

MLTimer::MLTimer(void (*handler)(int)) : m_handler(handler) {}

MLTimer::~MLTimer() {
  for (int i = 0; i < kIndices; ++i) stop(i);
}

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
  if (m_running[index]) return;
  long scale = frame::time_scale();
  long scaled_ms = ms / scale;
  if (scaled_ms < 1) scaled_ms = 1;
  std::uint64_t token;
  {
    std::lock_guard<std::recursive_mutex> registry(Registry());
    token = g_nextToken++;
    Handlers()[token] = m_handler;
  }
  struct sigevent event = {};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(token));
  event.sigev_notify_function = OnExpiry;
  timer_t id;
  if (timer_create(CLOCK_REALTIME, &event, &id) != 0) {
    std::lock_guard<std::recursive_mutex> registry(Registry());
    Handlers().erase(token);
    return;
  }
  struct itimerspec value = interval(static_cast<int>(scale == 1 ? ms : scaled_ms));
  timer_settime(id, 0, &value, nullptr);
  m_timerIds[index] = id;
  m_tokens[index] = token;
  m_running[index] = true;
}

void MLTimer::stop(int index) {
  if (index < 0 || index >= kIndices) return;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_running[index]) return;
  timer_delete(m_timerIds[index]);
  {
    std::lock_guard<std::recursive_mutex> registry(Registry());
    Handlers().erase(m_tokens[index]);
  }
  m_running[index] = false;
}

void MLTimer::link(void (*handler)(int)) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_handler = handler;
}

bool MLTimer::isRunning(int index) {
  if (index < 0 || index >= kIndices) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  return m_running[index];
}
