// Waiting, with a bound, for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace peer_test {

// Polls `condition` until it holds or 30 s passed (a loaded machine's
// bound for what must happen); its last answer.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace peer_test
