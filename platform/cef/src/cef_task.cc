// The exported task functions and the UI thread's set-up.
#include "include/cef_task.h"

#include <memory>

#include "include/base/cef_logging.h"
#include "include/cef_app.h"
#include "include/wrapper/cef_closure_task.h"
#include "task_runner.h"

namespace {

// Carries a closure through the functions that post a CefTask; a null closure runs as a task that
// does nothing.
class ClosureTask : public CefTask {
 public:
  explicit ClosureTask(const base::Closure& closure) : closure_(closure) {}
  void Execute() override {
    if (!closure_.is_null()) closure_.Run();
  }

 private:
  base::Closure closure_;

  IMPLEMENT_REFCOUNTING(ClosureTask);
};

}  // namespace

bool CefCurrentlyOn(CefThreadId threadId) {
  return task_runners::IsValid(threadId) && task_runners::Current() == threadId;
}

bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task) {
  return CefPostDelayedTask(threadId, task, 0);
}

bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task, int64 delay_ms) {
  // The shared pointer keeps the runner alive during Post even if a shutdown unregisters it
  // meanwhile. Without a runner the post fails with false.
  std::shared_ptr<TaskRunner> runner = task_runners::Find(threadId);
  return runner && runner->Post(task, delay_ms);
}

CefRefPtr<CefTask> CefCreateClosureTask(const base::Closure& closure) {
  return new ClosureTask(closure);
}

bool CefPostTask(CefThreadId threadId, const base::Closure& closure) {
  return CefPostTask(threadId, CefCreateClosureTask(closure));
}

bool CefPostDelayedTask(CefThreadId threadId, const base::Closure& closure, int64 delay_ms) {
  return CefPostDelayedTask(threadId, CefCreateClosureTask(closure), delay_ms);
}

namespace {
// Threads of the IO runner.
constexpr int kIOThreads = 4;
// Whether the UI runner is run by CefRunMessageLoop (not by its own thread).
// Guarded by g_ui_mode_mutex.
std::mutex g_ui_mode_mutex;
bool g_ui_on_caller = false;
}  // namespace

// Returns false when the UI runner cannot be registered, before the mode is changed or the IO
// runner is created.
bool CefInitializeUIThread(bool multi_threaded_message_loop) {
  auto runner = std::make_shared<TaskRunner>(TID_UI);
  std::lock_guard<std::mutex> lock(g_ui_mode_mutex);
  if (!task_runners::Register(TID_UI, runner)) return false;
  g_ui_on_caller = !multi_threaded_message_loop;
  // In the other mode no UI thread starts here; CefRunMessageLoop runs the runner on its caller's
  // thread.
  if (multi_threaded_message_loop) runner->StartThread();
  auto io = std::make_shared<TaskRunner>(TID_IO);
  if (task_runners::Register(TID_IO, io)) io->StartThreads(kIOThreads);
  return true;
}

// The order matters: unregistering first means new posts find no runner, the hooks then release
// blocked work, and only after that are the runners closed, IO before UI.
void CefShutdownUIThread() {
  std::shared_ptr<TaskRunner> runner;
  std::shared_ptr<TaskRunner> io;
  {
    // Held only for the unregistering. Closing waits for running IO work, and a task in it that
    // calls CefQuitMessageLoop needs this mutex.
    std::lock_guard<std::mutex> lock(g_ui_mode_mutex);
    runner = task_runners::Unregister(TID_UI);
    io = task_runners::Unregister(TID_IO);
    g_ui_on_caller = false;
  }
  // Work blocked on the network would hold the IO threads (and so this
  // call) until its time-out.
  task_runners::RunShutdownHooks();
  if (io) io->Close();
  if (runner) runner->Close();
}

void CefRunMessageLoop() {
  std::shared_ptr<TaskRunner> runner;
  {
    std::lock_guard<std::mutex> lock(g_ui_mode_mutex);
    if (!g_ui_on_caller) {
      LOG(ERROR) << "CefRunMessageLoop needs CefInitializeUIThread(false)";
      return;
    }
    runner = task_runners::Find(TID_UI);
  }
  // Called after the lock is released, because Run blocks and CefQuitMessageLoop needs the same
  // mutex to end it.
  if (runner) runner->Run();
}

// Does nothing when the UI runner has its own thread or has not been set up.
void CefQuitMessageLoop() {
  std::shared_ptr<TaskRunner> runner;
  {
    std::lock_guard<std::mutex> lock(g_ui_mode_mutex);
    if (!g_ui_on_caller) return;
    runner = task_runners::Find(TID_UI);
  }
  if (runner) runner->Quit();
}
