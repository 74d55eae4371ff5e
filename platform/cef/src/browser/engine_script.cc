// The script access of include/test/cef_engine_script.h.
#include "include/test/cef_engine_script.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "browser/browser_impl.h"
#include "browser/cookie_manager_impl.h"
#include "browser/download_impl.h"
#include "browser/request_context_impl.h"
#include "include/base/cef_bind.h"
#include "include/cef_task.h"
#include "include/wrapper/cef_closure_task.h"

namespace cef_engine_script {
namespace {

// Runs a std::function once and tells the waiter.
class WaitedTask : public CefTask {
 public:
  explicit WaitedTask(std::function<void()> work) : work_(std::move(work)) {}

  // The work runs before the lock is taken, so a Wait that times out can return while the work is
  // still going on. done_ is set only afterwards, so a true Wait means the work has finished; null
  // work makes the task a mere marker in the queue.
  void Execute() override {
    if (work_) work_();
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    done_changed_.notify_all();
  }

  // The predicate covers an Execute that finished before this call as well as spurious wakeups.
  // False means the time ran out, not that the task was withdrawn: it may still run.
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return done_; });
  }

 private:
  const std::function<void()> work_;
  // Guards done_.
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;

  IMPLEMENT_REFCOUNTING(WaitedTask);
};

// The answer slot of one OnOpenFEPUI call. The handler calls Continue, at once or later and
// possibly on another thread, while the caller polls the getters or blocks in WaitForAnswer; the
// mutex keeps the two sides consistent.
class FEPUIRequestImpl : public FEPUIRequest {
 public:
  void Continue(bool success, const CefString& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first answer wins: after Continue(true, "a"), a Continue(false, "b") leaves success_
    // true and value_ "a".
    if (answered_) return;
    answered_ = true;
    success_ = success;
    value_ = value.ToString();
    answered_changed_.notify_all();
  }
  bool handled() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }
  bool answered() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  bool success() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return success_;
  }
  std::string value() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  bool WaitForAnswer(int timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                      [this] { return answered_; });
  }
  // Holds what OnOpenFEPUI returned, independent of answered_: a handler may claim the request now
  // and answer later, or answer before it returns.
  void set_handled(bool handled) {
    std::lock_guard<std::mutex> lock(mutex_);
    handled_ = handled;
  }

 private:
  // Guards the members below.
  std::mutex mutex_;
  std::condition_variable answered_changed_;
  bool handled_ = false;
  bool answered_ = false;
  bool success_ = false;
  std::string value_;

  IMPLEMENT_REFCOUNTING(FEPUIRequestImpl);
};

// Null for a null browser, so the Raise functions can pass on a browser that did not resolve and
// simply find no handler.
CefRefPtr<CefClient> ClientOf(CefRefPtr<BrowserImpl> browser) {
  return browser ? browser->Client() : nullptr;
}

}  // namespace

HostRecord GetHostRecord(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  return impl ? impl->Record() : HostRecord();
}

CefWindowInfo GetWindowInfo(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  return impl ? impl->WindowInfo() : CefWindowInfo();
}

CefBrowserSettings GetSettings(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  return impl ? impl->Settings() : CefBrowserSettings();
}

// A null frame, or one that is not a FrameImpl, fails the cast and yields an empty list.
std::vector<ExecutedScript> GetExecutedJavaScript(CefRefPtr<CefFrame> frame) {
  auto* impl = dynamic_cast<FrameImpl*>(frame.get());
  return impl ? impl->Scripts() : std::vector<ExecutedScript>();
}

std::string GetDocument(CefRefPtr<CefFrame> frame) {
  auto* impl = dynamic_cast<FrameImpl*>(frame.get());
  return impl ? impl->Document() : std::string();
}

std::vector<PreferenceWrite> GetPreferenceWrites() {
  std::vector<PreferenceWrite> writes;
  for (auto& write : RequestContextImpl::Global()->Writes()) {
    writes.push_back({write.first, write.second});
  }
  return writes;
}

void SetPreferenceLocked(const std::string& name, bool locked) {
  RequestContextImpl::Global()->SetLocked(name, locked);
}

std::vector<CefRefPtr<CefBrowser>> GetBrowsers() {
  std::vector<CefRefPtr<CefBrowser>> browsers;
  for (auto& browser : BrowserImpl::OpenBrowsers()) browsers.push_back(browser.get());
  return browsers;
}

void ResetEngine() {
  RunOnUIThread([] {
    for (auto& browser : BrowserImpl::OpenBrowsers()) browser->Close(true);
  });
  CookieManagerImpl::Global()->Reset();
  RequestContextImpl::Global()->Reset();
}

// Runs inline on the UI thread, since a posted task could not start while this call blocks that
// thread. Elsewhere it posts and waits; false means the post failed or the time ran out. After a
// timeout the task can still run, so `work` must own what it uses: capture by value or through
// shared pointers, not by reference to the caller's locals.
bool RunOnUIThread(const std::function<void()>& work, int timeout_ms) {
  if (CefCurrentlyOn(TID_UI)) {
    if (work) work();
    return true;
  }
  CefRefPtr<WaitedTask> task = new WaitedTask(work);
  if (!CefPostTask(TID_UI, task.get())) return false;
  return task->Wait(timeout_ms);
}

bool FlushUIThread(int timeout_ms) {
  // The UI thread's own work never waits for itself.
  if (CefCurrentlyOn(TID_UI)) return true;
  // Each round waits for the loads in flight (their fetches run on the IO
  // thread) and then for every UI task queued before it; five rounds in a
  // row without a load cover the engine's chains (a handler posting a load
  // that posts its callbacks).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The rest of the one budget that the rounds share, clamped at zero: with 5000 ms given and 1200
  // ms spent it is 3800, and past the deadline it is 0 instead of a negative wait.
  const auto left = [&deadline] {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, remaining.count()));
  };
  for (int quiet = 0; quiet < 5;) {
    if (!BrowserImpl::WaitForNoLoads(left())) return false;
    if (!RunOnUIThread(nullptr, left())) return false;
    // A load seen after the round restarts the count: at quiet 3 it drops to 0, and five more
    // quiet rounds are needed.
    quiet = BrowserImpl::LoadsInFlight() == 0 ? quiet + 1 : 0;
  }
  return true;
}

void RaiseRenderProcessTerminated(CefRefPtr<CefBrowser> browser,
                                  cef_termination_status_t status) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  RunOnUIThread([impl, status] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefRequestHandler> handler = client ? client->GetRequestHandler() : nullptr;
    if (handler) handler->OnRenderProcessTerminated(impl.get(), status);
  });
}

bool RaiseConsoleMessage(CefRefPtr<CefBrowser> browser, const std::string& message,
                         const std::string& source, int line) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  // Shared with the task, which may outlive a wait that timed out.
  auto consumed_result = std::make_shared<bool>(false);
  RunOnUIThread([impl, message, source, line, consumed_result] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefDisplayHandler> handler = client ? client->GetDisplayHandler() : nullptr;
    bool consumed = handler && handler->OnConsoleMessage(impl.get(), message, source, line);
    *consumed_result = consumed;
    if (!consumed && client) {
      std::fprintf(stderr, "[CONSOLE(%d)] \"%s\", source: %s (%d)\n", line, message.c_str(),
                   source.c_str(), line);
      std::fflush(stderr);
    }
  });
  return *consumed_result;
}

void RaiseScrollOffset(CefRefPtr<CefBrowser> browser, const CefScrollOffset& offset) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  RunOnUIThread([impl, offset] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefDisplayHandler> handler = client ? client->GetDisplayHandler() : nullptr;
    if (handler) handler->NotifyScrollOffset(impl.get(), offset);
  });
}

// Offers the event to OnPreKeyEvent only, with no native event, and drops the shortcut flag that
// the handler may set. `handled` is shared with the task for the same reason as the result in
// RaiseConsoleMessage.
bool RaiseKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  auto handled = std::make_shared<bool>(false);
  RunOnUIThread([impl, event, handled] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefKeyboardHandler> handler = client ? client->GetKeyboardHandler() : nullptr;
    bool is_shortcut = false;
    *handled = handler && handler->OnPreKeyEvent(impl.get(), event, nullptr, &is_shortcut);
  });
  return *handled;
}

// Returns a request object even if there is no handler; handled() is then false and no answer
// comes. A true handled() does not mean answered: the handler may keep the request and call
// Continue later, which WaitForAnswer waits for.
CefRefPtr<FEPUIRequest> RaiseOpenFEPUI(CefRefPtr<CefBrowser> browser, cef_fep_ui_type_t type,
                                       const std::string& value,
                                       CefRefPtr<CefDictionaryValue> attributes) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  CefRefPtr<FEPUIRequestImpl> request = new FEPUIRequestImpl();
  // Spares handlers a null check: they get an empty dictionary if the caller gave none.
  if (!attributes) attributes = CefDictionaryValue::Create();
  RunOnUIThread([impl, request, type, value, attributes] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefFEPUIHandler> handler = client ? client->GetFEPUIHandler() : nullptr;
    if (handler) {
      // The request's mutex is not held while the handler runs, so Continue can be called from
      // inside OnOpenFEPUI without a deadlock.
      request->set_handled(handler->OnOpenFEPUI(impl.get(), type, value, attributes, request.get()));
    }
  });
  return request.get();
}

void RaiseCloseFEPUI(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  RunOnUIThread([impl] {
    CefRefPtr<CefClient> client = ClientOf(impl);
    CefRefPtr<CefFEPUIHandler> handler = client ? client->GetFEPUIHandler() : nullptr;
    if (handler) handler->OnCloseFEPUI(impl.get());
  });
}

// Starts the download on the UI thread, as DownloadRun::Start requires, and then lets the engine
// settle. The flush result is dropped, so a return does not prove that the download ended; when
// called on the UI thread, the flush returns at once and later steps are still to come.
void RaiseDownload(CefRefPtr<CefBrowser> browser, const std::string& url, DownloadEnd end) {
  CefRefPtr<BrowserImpl> impl = BrowserImpl::From(browser);
  if (!impl) return;
  RunOnUIThread([impl, url, end] { DownloadRun::Start(impl, url, end); });
  FlushUIThread();
}

}  // namespace cef_engine_script
