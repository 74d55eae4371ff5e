// The registry in which event loops report that they are alive: a loop
// registers at start and beats at most every 15 s; a watchdog calls
// checkThread to learn whether every loop beat since its last check.
#pragma once

#include <map>
#include <mutex>

namespace frame {

class Frame;

class ProcessMgr {
 public:
  enum Status { NOT_SEEN = 0, SEEN = 1 };

  // Registers `frame` as seen, unless it is registered already.
  void create(const Frame* frame);
  // Removes `frame`; an unknown frame changes nothing.
  void del(const Frame* frame);
  // Marks a registered `frame` as seen.
  void heartbeat(const Frame* frame);
  // True when every frame was seen since the last check (also with none);
  // every entry is reset to not seen.
  bool checkThread();
  // The frame's status, -1 when it is not registered (for tests and tools).
  int status(const Frame* frame);

 private:
  std::mutex m_mutex;  // guards m_status
  std::map<const Frame*, Status> m_status;
};

}  // namespace frame
