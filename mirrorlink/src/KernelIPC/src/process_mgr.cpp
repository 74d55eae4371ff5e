/*
 * Keeps one seen mark per Frame to tell whether the worker threads are alive: create and heartbeat
 * set it, checkThread tests and clears it, and one mutex guards them all.
 */
#include <frame/process_mgr.h>

namespace frame {

void ProcessMgr::create(const Frame* frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.emplace(frame, SEEN);
}

void ProcessMgr::del(const Frame* frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.erase(frame);
}

void ProcessMgr::heartbeat(const Frame* frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_status.find(frame);
  // A beat from an unregistered frame adds no entry.
  if (it != m_status.end()) it->second = SEEN;
}

bool ProcessMgr::checkThread() {
  std::lock_guard<std::mutex> lock(m_mutex);
  bool all_seen = true;
  for (auto& entry : m_status) {
    if (entry.second != SEEN) all_seen = false;
    // Each frame must beat again before the next check.
    entry.second = NOT_SEEN;
  }
  return all_seen;
}

int ProcessMgr::status(const Frame* frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_status.find(frame);
  return it == m_status.end() ? -1 : it->second;
}

}  // namespace frame
