// The command thread of a browser process: it takes the web-app manager's
// commands from the installed watcher, lets the dispatcher proxy check each
// one and build its closure, and posts the closure to the web engine's UI
// thread, where the command takes effect.
//
// The hosting process calls, in this order and from one thread:
// SetDefaultDispatchers (or SetWatcher after it), AddDispatcher for each
// dispatcher, Start once the UI thread is up, and Stop when commands are no
// longer wanted. Nothing here may be called while the command thread runs,
// except Stop.
#ifndef CEFSIMPLE_JUXIFC_HANDLER_THREAD_H_
#define CEFSIMPLE_JUXIFC_HANDLER_THREAD_H_

#include <atomic>
#include <memory>
#include <thread>

#include "juxifc_dispatcher.h"
#include "juxifc_watcher.h"

class JuxIfcHandlerThread {
 public:
  JuxIfcHandlerThread() = delete;

  // Installs a new standard-input watcher and a new, empty dispatcher proxy,
  // deleting the ones installed before (and their dispatchers).
  static void SetDefaultDispatchers();
  // Replaces the installed watcher with one over `watcher` (owned from now
  // on), for a process that reads the command FIFO instead.
  static void SetWatcher(JuxIfcWatcher* watcher);
  // Hands `dispatcher` to the installed proxy, which owns it from now on.
  static void AddDispatcher(IJuxIfcDispatcher* dispatcher);
  // Starts the command thread; nothing when it runs already.
  static void Start();
  // Ends the command thread: wakes a waiting watcher and joins the thread,
  // which finishes the commands it holds first. Not from the command thread.
  static void Stop();
  // Whether the command thread runs.
  static bool IsRunning();

 private:
  // The thread body: initialises the proxy, then loops on watch().
  static void* thread_func(void*);
  // Checks, builds and posts the commands of one list. Command thread.
  static void HandleList(CefRefPtr<CefListValue> list);

  static std::unique_ptr<JuxIfcWatcherProxy> juxIfcWatcherProxy;
  static std::unique_ptr<JuxIfcDispatcherProxy> juxIfcDispatcherProxy;
  static std::thread thread_;
  // Written by Start and Stop, read by the command thread once per pass.
  static std::atomic<bool> is_thread_run_;
};

#endif  // CEFSIMPLE_JUXIFC_HANDLER_THREAD_H_
