// The track queue with the cached tracks given by a test: its storage seam
// answers "complete" for the uids the test names. Built without run-time
// type information like the queue it derives from (test_track_queue.cpp).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "DaxCloudCacheTrackQueue.h"

class TestTrackQueue : public DaxCloudCacheTrackQueue {
 public:
  TestTrackQueue();
  ~TestTrackQueue() override;
  /// The uids whose tracks count as completely cached from now on.
  void SetCached(const std::set<std::string>& uids);

 protected:
  VelmoraError GetCachedState(const DaxString& uid, int32_t* state) override;

 private:
  std::mutex m_cachedMutex;  // guards m_cached
  std::set<std::string> m_cached;
};
