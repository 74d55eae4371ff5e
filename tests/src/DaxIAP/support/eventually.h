#ifndef DAX_IAP_TEST_EVENTUALLY_H
#define DAX_IAP_TEST_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

namespace dax_iap_test {

/// Polls cond until it holds; false after five seconds.
inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_EVENTUALLY_H
