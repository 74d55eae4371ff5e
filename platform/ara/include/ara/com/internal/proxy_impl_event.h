// The notifier side of an event or field: the sample cache that the
// receiving thread fills and the proxy member's Update empties.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ara/com/configuration/configuration.h"
#include "ara/com/internal/proxy_event_base.h"
#include "ara/com/types.h"

namespace ara {
namespace com {
namespace internal {

template <typename SampleType, configuration::MemoryMode Mode = configuration::MemoryMode::kDefault>
class ProxyImplEvent {
 public:
  using Sample = SampleType;
  using SamplePointer = SamplePtr<const SampleType>;
  using SampleContainer = std::vector<SamplePointer>;
  using FilterFunction = std::function<bool(const SampleType&)>;

  virtual ~ProxyImplEvent() = default;

  // Subscribes `member` with the cache policy and size; false when already
  // subscribed.
  virtual bool Subscribe(ProxyEventBase* member, EventCacheUpdatePolicy policy, std::size_t cache_size) = 0;
  virtual void Unsubscribe() = 0;

  // Moves the cached samples that pass `filter` (empty: all) into `visible`
  // under the cache policy and empties the cache. True when at least one
  // sample was added.
  bool Update(const FilterFunction& filter, SampleContainer& visible) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    bool added = false;
    if (policy_ == EventCacheUpdatePolicy::kNewestN) {
      visible.clear();
      for (const SamplePointer& sample : cache_) {
        if (!filter || filter(*sample)) {
          visible.push_back(sample);
          added = true;
        }
      }
    } else {
      assert(this->policy_ == ara::com::EventCacheUpdatePolicy::kLastN);
      for (const SamplePointer& sample : cache_) {
        if (!filter || filter(*sample)) {
          if (cache_size_ > 0 && visible.size() >= cache_size_) visible.erase(visible.begin());
          visible.push_back(sample);
          added = true;
        }
      }
    }
    cache_.clear();
    return added;
  }

  std::size_t GetCacheSize() const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return cache_.size();
  }

 protected:
  // Appends a received sample, first dropping the oldest when the cache
  // holds cache-size samples; answers the member to notify (null when none).
  ProxyEventBase* PushSample(std::shared_ptr<SampleType> sample) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    if (cache_size_ > 0 && cache_.size() >= cache_size_) cache_.pop_front();
    cache_.push_back(SamplePointer(std::move(sample), E2ECheckStatus::kNotAvailable));
    return member_.load();
  }

  mutable std::mutex cache_mutex_;  // guards cache_, policy_, cache_size_
  std::deque<SamplePointer> cache_;
  // The subscribed proxy member; read without the lock by state updates.
  std::atomic<ProxyEventBase*> member_{nullptr};
  EventCacheUpdatePolicy policy_ = EventCacheUpdatePolicy::kNewestN;
  std::size_t cache_size_ = 0;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
