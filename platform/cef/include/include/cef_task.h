// Tasks and the named threads that run them.
#ifndef CEF_INCLUDE_CEF_TASK_H_
#define CEF_INCLUDE_CEF_TASK_H_

#include "include/cef_base.h"

typedef cef_thread_id_t CefThreadId;

// A unit of work posted to a thread. The thread holds a reference until the
// task has run, or until it is dropped because the thread stops first.
class CefTask : public virtual CefBase {
 public:
  // Does the work, on the thread the task was posted to.
  virtual void Execute() = 0;
};

// Whether the calling thread is the thread `threadId` (while its runner runs).
CEF_EXPORT bool CefCurrentlyOn(CefThreadId threadId);

// Queues `task` to run on thread `threadId` after the tasks queued before it.
// Returns false, and drops the task, when that thread's runner is not up.
// Any thread.
CEF_EXPORT bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task);

// Queues `task` to run on thread `threadId` no earlier than `delay_ms`
// milliseconds from now (negative counts as 0); tasks that fall due at the
// same moment run in the order they were posted. Returns false, and drops the
// task, when that thread's runner is not up. Any thread.
CEF_EXPORT bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task,
                                   int64 delay_ms);

#endif  // CEF_INCLUDE_CEF_TASK_H_
