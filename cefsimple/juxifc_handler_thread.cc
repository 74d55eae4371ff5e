/*
 * Feeds commands from the watcher to the web engine's UI thread on one background thread. Each
 * pass of the loop takes one list from watch(), checks its entries through the dispatcher proxy
 * and posts a closure for each valid one. The two proxies are plain static pointers read by that
 * thread without a lock, so they must be in place before Start creates it. Stop and the loop share
 * only the atomic run flag and the watcher's wake-up.
 */
#include "juxifc_handler_thread.h"

#include "hox/client/hox_log.h"
#include "include/base/cef_logging.h"
#include "include/wrapper/cef_closure_task.h"

std::unique_ptr<JuxIfcWatcherProxy> JuxIfcHandlerThread::juxIfcWatcherProxy;
std::unique_ptr<JuxIfcDispatcherProxy> JuxIfcHandlerThread::juxIfcDispatcherProxy;
std::thread JuxIfcHandlerThread::thread_;
std::atomic<bool> JuxIfcHandlerThread::is_thread_run_(false);

namespace {

// A process that ends without Stop would otherwise destroy a joinable
// thread, which ends the process abnormally. Defined after the class's
// members, so destroyed before them.
struct StopAtExit {
  ~StopAtExit() { JuxIfcHandlerThread::Stop(); }
} g_stop_at_exit;

}  // namespace

void JuxIfcHandlerThread::SetDefaultDispatchers() {
  LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "SetDefaultDispatchers");
  juxIfcWatcherProxy.reset(new JuxIfcWatcherProxy());
  juxIfcDispatcherProxy.reset(new JuxIfcDispatcherProxy());
}

void JuxIfcHandlerThread::SetWatcher(JuxIfcWatcher* watcher) {
  LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "SetWatcher");
  juxIfcWatcherProxy.reset(new JuxIfcWatcherProxy(watcher));
}

void JuxIfcHandlerThread::AddDispatcher(IJuxIfcDispatcher* dispatcher) {
  if (!dispatcher) return;
  LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "AddDispatcher") << " "
            << dispatcher->getMessageName().ToString();
  if (!juxIfcDispatcherProxy) juxIfcDispatcherProxy.reset(new JuxIfcDispatcherProxy());
  juxIfcDispatcherProxy->addDispatcher(dispatcher);
}

void JuxIfcHandlerThread::Start() {
  LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "Start");
  // The thread stays joinable after its body returns, so a second Start takes effect only once
  // Stop has joined the first.
  if (thread_.joinable()) return;
  if (!juxIfcWatcherProxy) juxIfcWatcherProxy.reset(new JuxIfcWatcherProxy());
  if (!juxIfcDispatcherProxy) juxIfcDispatcherProxy.reset(new JuxIfcDispatcherProxy());
  // Set before the thread exists; otherwise its first loop test could read false and end it at
  // once.
  is_thread_run_ = true;
  thread_ = std::thread([] { thread_func(nullptr); });
}

void JuxIfcHandlerThread::Stop() {
  if (thread_.joinable()) {
    LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "Stop");
  }
  // The flag must fall before the wake-up. In the other order the thread could use up the wake-up,
  // still read true and wait again, leaving join() blocked.
  is_thread_run_ = false;
  if (juxIfcWatcherProxy) juxIfcWatcherProxy->interrupt();
  if (thread_.joinable()) thread_.join();
}

bool JuxIfcHandlerThread::IsRunning() { return thread_.joinable() && is_thread_run_; }

void* JuxIfcHandlerThread::thread_func(void*) {
  LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "thread_func");
  juxIfcDispatcherProxy->Initialize();
  while (is_thread_run_) {
    CefRefPtr<CefListValue> list = juxIfcWatcherProxy->watch();
    if (list) HandleList(list);
  }
  LOG(INFO) << hox::LogPrefix("JuxIfcHandlerThread", "thread_func") << " thread end.";
  return nullptr;
}

void JuxIfcHandlerThread::HandleList(CefRefPtr<CefListValue> list) {
  for (size_t i = 0; i < list->GetSize(); ++i) {
    // A top-level array is one entry of list type, so commands wrapped as [{...}] are passed over,
    // not unpacked.
    if (list->GetType(i) != VTYPE_DICTIONARY) continue;
    CefRefPtr<CefDictionaryValue> command = list->GetDictionary(i);
    if (!command || !command->HasKey("cmd") || !command->HasKey("params")) continue;
    if (juxIfcDispatcherProxy->isValidMessage(command)) {
      CefPostTask(TID_UI, juxIfcDispatcherProxy->getDispatcher(command));
    }
  }
}
