// Posting base::Closure objects as tasks.
#ifndef CEF_INCLUDE_WRAPPER_CEF_CLOSURE_TASK_H_
#define CEF_INCLUDE_WRAPPER_CEF_CLOSURE_TASK_H_

#include "include/base/cef_callback.h"
#include "include/cef_task.h"

// A task that runs `closure`; the task holds the closure (and the references
// bound into it) until it is destroyed.
CEF_EXPORT CefRefPtr<CefTask> CefCreateClosureTask(const base::Closure& closure);

// CefPostTask and CefPostDelayedTask for a closure; same rules.
CEF_EXPORT bool CefPostTask(CefThreadId threadId, const base::Closure& closure);
CEF_EXPORT bool CefPostDelayedTask(CefThreadId threadId, const base::Closure& closure,
                                   int64 delay_ms);

#endif  // CEF_INCLUDE_WRAPPER_CEF_CLOSURE_TASK_H_
