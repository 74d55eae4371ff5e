/*
 * Answers the queue's question for a track's cached state from a uid set that a test can swap at
 * any moment.
 */
#include "test_track_queue.h"

TestTrackQueue::TestTrackQueue() = default;
// Delete() runs here, while the set, its mutex and the override below still exist, and not first
// in the base destructor.
TestTrackQueue::~TestTrackQueue() { Delete(); }

void TestTrackQueue::SetCached(const std::set<std::string>& uids) {
  std::lock_guard<std::mutex> lock(m_cachedMutex);
  m_cached = uids;
}

VelmoraError TestTrackQueue::GetCachedState(const DaxString& uid, int32_t* state) {
  std::lock_guard<std::mutex> lock(m_cachedMutex);
  *state = m_cached.count(uid.c_str()) ? 3 : 0;
  return DAX_OK;
}
