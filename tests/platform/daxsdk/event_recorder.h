// Records the events a player delivers, with the time each arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "VelmoraSDK.h"

namespace sdk_test {

// The player's thread appends entries while a test thread waits and reads, so each method that
// touches `entries_` does so under `mutex_`. Order in the vector is arrival order.
class EventRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point at;
    VelmoraEvent event;
    std::thread::id thread;
  };

  static void Callback(void* context, const VelmoraEvent& event) {
    // `context` must be the recorder itself, and it has to outlive the last callback.
    auto* self = static_cast<EventRecorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->entries_.push_back({Clock::now(), event, std::this_thread::get_id()});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    self->changed_.notify_all();
  }

  // Waits until an event with `code` arrived (at or after entry `from`);
  // its index, or -1 on timeout.
  int WaitFor(uint32_t code, std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    // The predicate also runs before the first wait, so an event already recorded returns
    // immediately. After a hit at 3, pass `from` = 4 to find the next one.
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < entries_.size(); ++i) {
        if (entries_[i].event.words[0] == code) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    // Works on the copy from `Entries()`; locking here too would deadlock.
    for (const Entry& entry : Entries()) codes.push_back(entry.event.words[0]);
    return codes;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace sdk_test
