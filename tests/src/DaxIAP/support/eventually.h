#ifndef DAX_IAP_TEST_EVENTUALLY_H
#define DAX_IAP_TEST_EVENTUALLY_H

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace dax_iap_test {

/// Polls cond until it holds; false after 30 seconds, a bound only a fault
/// reaches (a loaded machine under a sanitizer can take seconds).
inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// True once thread tid waits in the kernel on a futex (blocked on a mutex
/// or a condition), as /proc tells.
inline bool WaitsOnFutex(pid_t tid) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  syscall_file >> number;
  return number == SYS_futex;
}

/// Runs call on a thread of its own and returns the thread once it blocks
/// on a futex (*blocked false when it never did within 30 seconds).
inline std::thread StartBlocked(std::function<void()> call, bool* blocked) {
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  std::thread thread([tid, call] {
    *tid = static_cast<pid_t>(syscall(SYS_gettid));
    call();
  });
  *blocked = Eventually([&] { return tid->load() != 0 && WaitsOnFutex(tid->load()); });
  return thread;
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_EVENTUALLY_H
