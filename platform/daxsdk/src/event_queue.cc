/*
 * Passes events between threads in the order they were posted: Post appends under the mutex and
 * wakes one reader, and each successful Read takes one event off the front.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "unknown_impl.h"

namespace velmora {
namespace {

class EventQueue : public UnknownImpl<IVelmoraEventQueue> {
 public:
  VelmoraError Read(VelmoraEvent* event, uint32_t timeout_ms) override {
    if (event == nullptr) return DAXERR_INVALID_ARG;
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before any waiting, so a timeout of 0 polls: it takes a queued event
    // or returns DAXERR_TIMEOUT at once. Wake-ups without an event just resume the wait.
    if (!ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [this] { return !events_.empty(); })) {
      return DAXERR_TIMEOUT;
    }
    *event = events_.front();
    events_.pop_front();
    return DAX_OK;
  }

  VelmoraError Post(const VelmoraEvent& event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    ready_.notify_one();
    return DAX_OK;
  }

 private:
  std::mutex mutex_;  // guards events_
  std::condition_variable ready_;
  std::deque<VelmoraEvent> events_;
};

}  // namespace
}  // namespace velmora

extern "C" VelmoraError VelmoraCreateEventQueue(IVelmoraEventQueue** queue) {
  if (VelmoraError failure = velmora::SdkState::Get().Enter("VelmoraCreateEventQueue")) {
    return failure;
  }
  if (queue == nullptr) return DAXERR_INVALID_ARG;
  *queue = new velmora::EventQueue();
  return DAX_OK;
}
