// The requests of one method that are under way: session id to the promise
// whose future the caller holds. Every operation is one step under the map's
// own mutex; promises are settled by whoever extracted them, outside it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "ara/com/future.h"

namespace ara {
namespace com {
namespace internal {
namespace methods {

template <typename SessionId, typename T>
class PendingRequestMap {
 public:
  // The locked registration of a request: stores `promise` under `id` unless
  // an entry with that id exists (then `promise` is dropped, nothing else
  // changes, and the answer is false), and takes the stored promise's future
  // into `future` before the lock is released, so that a response arriving at
  // once finds a complete entry.
  bool Emplace(SessionId id, Promise<T>&& promise, Future<T>& future) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto inserted = requests_.emplace(id, std::move(promise));
    if (!inserted.second) return false;
    future = inserted.first->second.get_future();
    return true;
  }

  // Removes the entry of `id` and hands its promise over; (false, an empty
  // promise nobody waits on) when there is none.
  std::pair<bool, Promise<T>> Extract(SessionId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = requests_.find(id);
    if (found == requests_.end()) return {false, Promise<T>()};
    Promise<T> promise = std::move(found->second);
    requests_.erase(found);
    return {true, std::move(promise)};
  }

  bool Contains(SessionId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.count(id) != 0;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards requests_
  std::map<SessionId, Promise<T>> requests_;
};

}  // namespace methods
}  // namespace internal
}  // namespace com
}  // namespace ara
