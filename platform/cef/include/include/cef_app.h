// Process set-up of the web engine: the global command line and the UI thread
// with its message loop.
#ifndef CEF_INCLUDE_CEF_APP_H_
#define CEF_INCLUDE_CEF_APP_H_

#include "include/cef_base.h"

// Makes `argc` items of `argv` the process's global command line
// (CefCommandLine::GetGlobalCommandLine). References to the previous one stay
// valid and unchanged. Call it from main before other threads read it.
CEF_EXPORT void CefInitGlobalCommandLine(int argc, const char* const* argv);

// Brings up the UI thread's task runner (TID_UI); from here on tasks can be
// posted to it. With `multi_threaded_message_loop` a thread of its own runs
// the tasks at once; otherwise they wait until a thread calls
// CefRunMessageLoop. Returns false when the runner is already up.
// The engine's IO thread (TID_IO) comes up with it: a small pool of threads
// that all count as TID_IO, so a page fetch that waits for its server never
// holds up another; tasks posted there may run side by side.
CEF_EXPORT bool CefInitializeUIThread(bool multi_threaded_message_loop);

// Takes the UI runner down, and the IO runner with it (fetches in flight are
// cancelled first): the task running now finishes, the runner's own
// thread is joined, tasks still queued are dropped (their references
// released), and later posts to TID_UI fail. Normally called by the thread
// that brought the runner up; called from a UI task, it lets that task finish
// and the loop end after it. Without a runner it does nothing.
CEF_EXPORT void CefShutdownUIThread();

// Runs the UI tasks on the calling thread, which counts as TID_UI meanwhile,
// until CefQuitMessageLoop. Needs CefInitializeUIThread(false) first; returns
// at once otherwise, or when a loop already runs.
CEF_EXPORT void CefRunMessageLoop();

// Makes the loop of CefRunMessageLoop return before its next task; when no
// loop runs yet, the next one returns at once. Ignored when the UI runner has
// a thread of its own (use CefShutdownUIThread). Any thread.
CEF_EXPORT void CefQuitMessageLoop();

#endif  // CEF_INCLUDE_CEF_APP_H_
