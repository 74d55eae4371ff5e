// Observers of asynchronous service discovery of one proxy type. Nothing in
// this system registers one; the update tasks refresh and read the lists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ara/com/types.h"

namespace ara {
namespace com {
namespace internal {

class FindServiceObserversManager {
 public:
  struct State {
    std::mutex mutex;
    bool active = true;
  };
  struct Observer {
    std::function<void(ServiceHandleContainer)> handler;
    std::shared_ptr<State> state;
    InstanceIdentifier instance = InstanceIdentifier::Any;
  };

  void AddObserver(Observer observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pending_.push_back(std::move(observer));
  }
  // Moves newly added observers into the list the update tasks read.
  void UpdateObservers() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observers_.insert(observers_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
  std::vector<Observer> GetObservers() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return observers_;
  }
  // Test hook: how often an update task has run for this proxy type.
  void CountUpdate() { ++updates_; }
  std::size_t GetUpdateCount() const { return updates_; }

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<Observer> observers_;
  std::vector<Observer> pending_;
  std::atomic<std::size_t> updates_{0};  // read by tests on their own thread
};

}  // namespace internal
}  // namespace com
}  // namespace ara
