// TaskRunner: the task queue of one named thread, and the registry that maps
// thread ids to the runners that are up.
#ifndef CEF_SRC_TASK_RUNNER_H_
#define CEF_SRC_TASK_RUNNER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "include/cef_task.h"

class TaskRunner : public std::enable_shared_from_this<TaskRunner> {
 public:
  explicit TaskRunner(CefThreadId id) : id_(id) {}
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task` to fall due `delay_ms` from now; false once the runner is
  // closed. Any thread.
  bool Post(CefRefPtr<CefTask> task, int64_t delay_ms);

  // Runs due tasks on the calling thread, which counts as the runner's thread
  // meanwhile, until Quit or Close. Returns at once when a loop already runs.
  void Run();
  // Makes the running loop (or the next Run) return before its next task.
  void Quit();

  // Starts `count` threads of the runner's own that run the loop side by
  // side (each counts as the runner's thread); each holds a reference to the
  // runner until its loop ends. Quit does not end them; Close does.
  void StartThreads(int count = 1);
  void StartThread() { StartThreads(1); }
  // Refuses further posts, ends the loops, joins the own threads and drops
  // the queued tasks. From a task of the runner itself that task's thread is
  // detached instead, and ends after that task.
  void Close();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    uint64_t sequence;
    CefRefPtr<CefTask> task;
  };
  // Orders the heap earliest due first; equal due times by post order.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  // Runs due tasks until Close (or, when `quittable`, Quit).
  void Loop(std::unique_lock<std::mutex>& lock, bool quittable);

  const CefThreadId id_;
  std::vector<std::thread> threads_;  // the own threads (StartThreads)

  // Guards everything below.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
  uint64_t next_sequence_ = 0;
  bool closed_ = false;
  bool quit_ = false;
  bool running_ = false;
};

// Process-wide map from thread id to the runner that is up for it.
namespace task_runners {
// Number of thread ids; also the "no named thread" value of Current().
constexpr int kThreadIdCount = TID_RENDERER + 1;
// Whether `id` names a thread.
inline bool IsValid(int id) { return id >= 0 && id < kThreadIdCount; }
// Registers `runner` for `id`; false when one is registered already.
bool Register(CefThreadId id, std::shared_ptr<TaskRunner> runner);
// Removes and returns the runner of `id` (null when none).
std::shared_ptr<TaskRunner> Unregister(CefThreadId id);
// The runner of `id`, or null.
std::shared_ptr<TaskRunner> Find(CefThreadId id);
// The id of the runner whose loop runs on the calling thread, or
// kThreadIdCount when none does.
int Current();
// Adds work to run when the engine's threads are taken down, before they
// are joined (e.g. cancelling what blocks an IO thread). Any thread.
void AddShutdownHook(std::function<void()> hook);
void RunShutdownHooks();
}  // namespace task_runners

#endif  // CEF_SRC_TASK_RUNNER_H_
