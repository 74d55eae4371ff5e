// The thread on which the host plays the web engine's media thread: every
// call into a Player and every answer to the peer runs here, one at a time,
// in the order posted (delayed tasks when their time comes). The peer's
// callbacks arrive on its own threads and only post work here, so a listener
// never waits for the engine and the engine never runs inside a listener.
#ifndef TOOLS_MEDIA_HOST_ENGINE_LOOP_H_
#define TOOLS_MEDIA_HOST_ENGINE_LOOP_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace media_host {

class EngineLoop {
 public:
  using Task = std::function<void()>;

  // Runs `task` on the loop after `delay_ms` (0: after the tasks already
  // due). Any thread; ignored once the loop has quit.
  void Post(Task task, int delay_ms = 0);
  // Runs tasks on the calling thread until Quit; answers Quit's code.
  int Run();
  // Ends Run after the task running now; tasks still waiting are dropped.
  // Any thread; the first code wins.
  void Quit(int exit_code);

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  // Ordered by due time, then by posting order.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> tasks_;
  uint64_t next_sequence_ = 0;
  bool quit_ = false;
  int exit_code_ = 0;
};

}  // namespace media_host

#endif  // TOOLS_MEDIA_HOST_ENGINE_LOOP_H_
