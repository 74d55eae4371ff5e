/*
 * Carries a browser from creation to close and takes each page load through its stages.
 * Navigations are posted to the UI thread, where Navigate or ShowString makes a Load and StartLoad
 * announces it; Fetch gets a page on the IO thread, and Finish, back on the UI thread, commits the
 * document and tells the handlers. Finish, Abort and Close may compete for the same load, and
 * Retire lets just one of them end it. The mutex_ guards history, frames, loads and the host
 * record; it is not recursive, so client handlers run without it and may call back in. A null
 * client_ marks the browser as closed.
 */
#include "browser/browser_impl.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>

#include "browser/document_scan.h"
#include "browser/download_impl.h"
#include "browser/request_context_impl.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_task.h"
#include "include/wrapper/cef_closure_task.h"
#include "task_runner.h"

// One load of a frame: a navigation, fetched on the IO thread, or a
// LoadString document.
class BrowserImpl::Load : public virtual CefBase {
 public:
  Load(CefRefPtr<FrameImpl> frame, std::string url, HistoryStep step)
      : frame(frame), url(std::move(url)), step(step) {}

  const CefRefPtr<FrameImpl> frame;
  const std::string url;
  // Tells Commit how to change the history once the document has arrived.
  const HistoryStep step;
  bool is_string = false;
  std::string document;  // of a string load
  // Made on the UI thread before the fetch is posted; used by the IO thread.
  std::unique_ptr<PageFetcher> fetcher;
  // Signalled from other threads while Fetch may still be waiting for the network.
  FetchCancel cancel;
  // Written by the IO thread before Finish is posted; read by Finish.
  FetchedResource result;
  // Whether the load has ended (finished, aborted or cancelled by a close).
  // Guarded by the browser's mutex_.
  bool retired = false;

 private:
  IMPLEMENT_REFCOUNTING(Load);
};

namespace {

std::atomic<int> g_next_browser_id{1};

// Loads in flight, engine-wide, for tests that wait for the engine's work.
std::mutex g_loads_mutex;
std::condition_variable g_loads_changed;
int g_loads_in_flight = 0;  // guarded by g_loads_mutex

// Must be paired with exactly one LoadDone. For page loads, the caller for which Retire returned
// true makes that call.
void LoadBegun() {
  std::lock_guard<std::mutex> lock(g_loads_mutex);
  ++g_loads_in_flight;
}

void LoadDone() {
  {
    std::lock_guard<std::mutex> lock(g_loads_mutex);
    --g_loads_in_flight;
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  g_loads_changed.notify_all();
}

std::once_flag g_shutdown_hook_once;
std::atomic<int64> g_next_frame_id{1};

// The open browsers, in creation order.
std::mutex g_registry_mutex;
// The vector is allocated once and not destroyed, so it stays usable during static destruction at
// exit. Callers hold g_registry_mutex for as long as they use the reference. An entry keeps its
// browser alive until Close removes it.
std::vector<CefRefPtr<BrowserImpl>>& Registry() {
  static auto* registry = new std::vector<CefRefPtr<BrowserImpl>>();
  return *registry;
}

// A request callback for handlers that answer later; the engine goes on
// without waiting, so their answer changes nothing.
class IgnoredRequestCallback : public CefRequestCallback {
 public:
  void Continue(bool) override {}
  void Cancel() override {}

 private:
  IMPLEMENT_REFCOUNTING(IgnoredRequestCallback);
};

}  // namespace

// Returns before the browser is announced: the object is made here, but Created runs as a UI task.
// The result only says whether that task could be posted. A null request context is replaced by
// the global one, and a null client is refused, as a browser without a client counts as closed.
bool CefBrowserHost::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                   const CefString& url, const CefBrowserSettings& settings,
                                   CefRefPtr<CefRequestContext> request_context) {
  if (!client) return false;
  // A fetch waiting for its server must not hold the engine's shutdown.
  std::call_once(g_shutdown_hook_once,
                 [] { task_runners::AddShutdownHook(&BrowserImpl::CancelAllFetches); });
  CefRefPtr<BrowserImpl> browser =
      new BrowserImpl(g_next_browser_id.fetch_add(1), client, windowInfo, settings,
                      request_context ? request_context : CefRequestContext::GetGlobalContext());
  return CefPostTask(TID_UI, base::Bind(&BrowserImpl::Created, browser, url.ToString()));
}

BrowserImpl::BrowserImpl(int identifier, CefRefPtr<CefClient> client,
                         const CefWindowInfo& window_info, const CefBrowserSettings& settings,
                         CefRefPtr<CefRequestContext> request_context)
    : identifier_(identifier),
      window_info_(window_info),
      settings_(settings),
      request_context_(request_context),
      client_(client) {
  // The main frame is at index 0 from here on; MainFrame and Commit depend on that.
  frames_.push_back(new FrameImpl(this, g_next_frame_id.fetch_add(1), "", nullptr));
  record_.width = window_info.width;
  record_.height = window_info.height;
}

BrowserImpl::~BrowserImpl() {
  // Others may still hold references to the frames, so they are detached before the browser goes.
  for (auto& frame : frames_) frame->Detach();
}

// Returns a copy, so callers can walk the list without the lock while Close takes browsers out of
// the registry.
std::vector<CefRefPtr<BrowserImpl>> BrowserImpl::OpenBrowsers() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return Registry();
}

// Gives null for a null browser and for one that is not a BrowserImpl.
CefRefPtr<BrowserImpl> BrowserImpl::From(CefRefPtr<CefBrowser> browser) {
  return dynamic_cast<BrowserImpl*>(browser.get());
}

// CefBrowser -----------------------------------------------------------------

CefRefPtr<CefBrowserHost> BrowserImpl::GetHost() {
  if (IsClosed()) return nullptr;
  return this;
}

bool BrowserImpl::CanGoBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_index_ > 0;
}

void BrowserImpl::GoBack() {
  // Only an early way out. Navigate computes the target again on the UI thread, as the history may
  // have changed by then.
  if (!CanGoBack()) return;
  PostNavigation(MainFrame(), std::string(), HistoryStep::kBack);
}

bool BrowserImpl::CanGoForward() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With three entries, index 1 gives 2 < 3 and can go forward; index 2 gives 3 < 3 and cannot.
  return history_index_ >= 0 && history_index_ + 1 < static_cast<int>(history_.size());
}

void BrowserImpl::GoForward() {
  if (!CanGoForward()) return;
  PostNavigation(MainFrame(), std::string(), HistoryStep::kForward);
}

// True while a load of at least one frame is running, embedded frames included.
bool BrowserImpl::IsLoading() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_running_ > 0;
}

// Without a history entry this does nothing, because Navigate finds the index out of range.
void BrowserImpl::Reload() { PostNavigation(MainFrame(), std::string(), HistoryStep::kReload); }

// On the UI thread the loads are stopped before this returns; from elsewhere it only queues the
// stop.
void BrowserImpl::StopLoad() {
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&BrowserImpl::StopLoadOnUI, CefRefPtr<BrowserImpl>(this)));
    return;
  }
  StopLoadOnUI();
}

void BrowserImpl::StopLoadOnUI() {
  std::vector<int64> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ids are copied first, because Abort locks mutex_ itself and erases from loads_.
    for (const auto& load : loads_) frames.push_back(load.first);
  }
  if (frames.empty()) return;
  for (int64 frame : frames) Abort(frame, true);
  CefRefPtr<CefClient> client = Client();
  // Reported once after all the aborts, not once for each frame.
  LoadEnded(client ? client->GetLoadHandler() : nullptr);
}

int BrowserImpl::GetIdentifier() { return identifier_; }

bool BrowserImpl::IsSame(CefRefPtr<CefBrowser> that) {
  return that.get() == static_cast<CefBrowser*>(this);
}

bool BrowserImpl::HasDocument() {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_document_;
}

CefRefPtr<CefFrame> BrowserImpl::GetMainFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) return nullptr;
  return frames_.front().get();
}

CefRefPtr<CefFrame> BrowserImpl::GetFocusedFrame() { return GetMainFrame(); }

CefRefPtr<CefFrame> BrowserImpl::GetFrame(int64 identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) return nullptr;
  for (auto& frame : frames_) {
    if (frame->GetIdentifier() == identifier) return frame.get();
  }
  return nullptr;
}

CefRefPtr<CefFrame> BrowserImpl::GetFrame(const CefString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) return nullptr;
  for (auto& frame : frames_) {
    if (frame->GetName() == name) return frame.get();
  }
  return nullptr;
}

size_t BrowserImpl::GetFrameCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_ ? frames_.size() : 0;
}

void BrowserImpl::GetFrameIdentifiers(std::vector<int64>& identifiers) {
  // Cleared before the check, so a closed browser yields an empty list and not the caller's old
  // contents.
  identifiers.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) return;
  for (auto& frame : frames_) identifiers.push_back(frame->GetIdentifier());
}

void BrowserImpl::GetFrameNames(std::vector<CefString>& names) {
  names.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!client_) return;
  for (auto& frame : frames_) names.push_back(frame->GetName());
}

// The engine runs no render process, so no message has a receiver.
bool BrowserImpl::SendProcessMessage(CefProcessId, CefRefPtr<CefProcessMessage>) {
  return false;
}

bool BrowserImpl::SendProcessSyncMessage(CefProcessId, CefRefPtr<CefProcessMessage>,
                                         CefRefPtr<CefProcessMessage>&) {
  return false;
}

// CefBrowserHost -------------------------------------------------------------

CefRefPtr<CefBrowser> BrowserImpl::GetBrowser() { return this; }

void BrowserImpl::CloseBrowser(bool force_close) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.close_requests.push_back(force_close);
  }
  // There are no unload handlers to run, so both kinds of close go the same
  // way; it is always asynchronous, as the embedder may call it from inside
  // a handler.
  CefPostTask(TID_UI, base::Bind(&BrowserImpl::Close, CefRefPtr<BrowserImpl>(this), false));
}

void BrowserImpl::SetFocus(bool focus) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.focused = focus;
}

void BrowserImpl::WasHidden(bool hidden) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.hidden = hidden;
}

// Nothing to do here: the recorded size changes through ResizeWindow.
void BrowserImpl::WasResized() {}

CefRefPtr<CefRequestContext> BrowserImpl::GetRequestContext() { return request_context_; }

void BrowserImpl::StartDownload(const CefString& url) {
  CefPostTask(TID_UI, base::Bind(&DownloadRun::Start, CefRefPtr<BrowserImpl>(this),
                                 url.ToString(), cef_engine_script::DownloadEnd::kComplete));
}

// Calls the keyboard handler directly on the caller's thread. A true answer from OnPreKeyEvent
// consumes the key, and OnKeyEvent is then not called.
void BrowserImpl::SendKeyEvent(const CefKeyEvent& event) {
  CefRefPtr<CefClient> client = Client();
  if (!client) return;
  CefRefPtr<CefKeyboardHandler> handler = client->GetKeyboardHandler();
  if (!handler) return;
  bool is_shortcut = false;
  if (handler->OnPreKeyEvent(this, event, nullptr, &is_shortcut)) return;
  // The page has no key listeners; what it does not consume goes back.
  handler->OnKeyEvent(this, event, nullptr);
}

void BrowserImpl::SendTouchStartEvent(const CefTouchEvent& event) { RecordTouch("touchstart", event); }
void BrowserImpl::SendTouchMoveEvent(const CefTouchEvent& event) { RecordTouch("touchmove", event); }
void BrowserImpl::SendTouchEndEvent(const CefTouchEvent& event) { RecordTouch("touchend", event); }
void BrowserImpl::SendTouchCancelEvent(const CefTouchEvent& event) { RecordTouch("touchcancel", event); }

void BrowserImpl::ResizeWindow(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.width = width;
  record_.height = height;
  record_.resizes.emplace_back(width, height);
}

// Keeps just the current entry: with a, b, c and index 1, the history becomes b with index 0. An
// empty history stays empty, but the call is still recorded.
void BrowserImpl::ClearNavigationHistory() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (history_index_ >= 0) {
      // A copy is needed, since assign must not be given a reference into the vector it
      // overwrites.
      std::string current = history_[static_cast<size_t>(history_index_)];
      history_.assign(1, current);
      history_index_ = 0;
    }
  }
  // Outside the block above, because RecordClear takes mutex_ again.
  RecordClear("ClearNavigationHistory");
}

// The engine keeps no visited links, cache, local storage or databases of
// its own; the calls are recorded for the embedder's tests.
void BrowserImpl::ClearVisitedLink() { RecordClear("ClearVisitedLink"); }
void BrowserImpl::ClearCache() { RecordClear("ClearCache"); }
void BrowserImpl::ClearLocalStorage() { RecordClear("ClearLocalStorage"); }
void BrowserImpl::ClearIndexedDB() { RecordClear("ClearIndexedDB"); }

// Engine side ----------------------------------------------------------------

void BrowserImpl::Created(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Registry().push_back(this);
  }
  CefRefPtr<CefClient> client = Client();
  CefRefPtr<CefLifeSpanHandler> life_span = client ? client->GetLifeSpanHandler() : nullptr;
  if (life_span) life_span->OnAfterCreated(this);
  // Queued after OnAfterCreated has returned, so the client knows the browser before this load's
  // callbacks arrive.
  if (!url.empty()) PostNavigation(MainFrame(), url, HistoryStep::kNew);
}

// History steps pass an empty URL; Navigate fills it in from the history when the task runs.
void BrowserImpl::PostNavigation(CefRefPtr<FrameImpl> frame, const std::string& url,
                                 HistoryStep step) {
  CefPostTask(TID_UI, base::Bind(&BrowserImpl::Navigate, CefRefPtr<BrowserImpl>(this), frame,
                                 url, step));
}

void BrowserImpl::PostShowString(CefRefPtr<FrameImpl> frame, const std::string& document,
                                 const std::string& url) {
  // Started in order with the navigations queued before it.
  CefPostTask(TID_UI, base::Bind(&BrowserImpl::ShowString, CefRefPtr<BrowserImpl>(this), frame,
                                 document, url));
}

// Lets engine work other than page loads count as in flight, so that WaitForNoLoads waits for it
// too.
void BrowserImpl::EngineWorkBegun() { LoadBegun(); }

void BrowserImpl::EngineWorkDone() { LoadDone(); }

int BrowserImpl::LoadsInFlight() {
  std::lock_guard<std::mutex> lock(g_loads_mutex);
  return g_loads_in_flight;
}

// Returns at once when the count is already 0, and false if it is still above 0 at the time-out.
// The wait releases the mutex, so LoadBegun and LoadDone can go on meanwhile.
bool BrowserImpl::WaitForNoLoads(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_loads_mutex);
  return g_loads_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [] { return g_loads_in_flight == 0; });
}

// Only signals the fetches and does not retire their loads. Each load still ends the usual way,
// through Finish, or through Retire in Fetch when no UI task can be posted.
void BrowserImpl::CancelAllFetches() {
  for (auto& browser : OpenBrowsers()) {
    std::lock_guard<std::mutex> lock(browser->mutex_);
    for (auto& load : browser->loads_) load.second->cancel.Cancel();
  }
}

void BrowserImpl::Navigate(CefRefPtr<FrameImpl> frame, std::string url, HistoryStep step) {
  if (!Client() || !frame->IsValid()) return;
  if (step != HistoryStep::kNew) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only computes the target; history_index_ itself moves in Commit, so a failed load leaves the
    // position as it was. From index 2, back reads entry 1, forward would need entry 3, and reload
    // reads entry 2 again.
    int index = history_index_ + (step == HistoryStep::kBack      ? -1
                                  : step == HistoryStep::kForward ? 1
                                                                  : 0);
    if (index < 0 || index >= static_cast<int>(history_.size())) return;
    url = history_[static_cast<size_t>(index)];
  }
  StartLoad(new Load(frame, url, step));
}

void BrowserImpl::ShowString(CefRefPtr<FrameImpl> frame, std::string document, std::string url) {
  CefRefPtr<Load> load = new Load(frame, url, HistoryStep::kString);
  load->is_string = true;
  load->document = std::move(document);
  StartLoad(load);
}

// Runs on the UI thread. The client is fetched again after Abort because its OnLoadError callback
// can change the browser's state.
void BrowserImpl::StartLoad(CefRefPtr<Load> load) {
  if (!Client() || !load->frame->IsValid()) return;
  const int64 frame_id = load->frame->GetIdentifier();
  // A new load of a frame ends the one it runs, as in a real engine.
  Abort(frame_id, true);
  CefRefPtr<CefClient> client = Client();  // the handler may have closed it
  if (!client) return;
  CefRefPtr<CefLoadHandler> handler = client->GetLoadHandler();
  // A string load has its document already and gets no fetcher.
  if (!load->is_string) load->fetcher.reset(new PageFetcher(MakeFetcher(load->frame.get())));
  {
    // Registered before the callbacks below, so that a StopLoad made from inside OnLoadStart finds
    // this load. The load's task is still posted in that case, and Finish then drops it because
    // Retire fails.
    std::lock_guard<std::mutex> lock(mutex_);
    ++loads_running_;
    loads_[frame_id] = load;
  }
  // Counted before a handler runs, as stopping the load from inside the handler already calls
  // LoadDone.
  LoadBegun();
  if (handler) {
    handler->OnLoadStart(this, load->frame.get());
    handler->OnLoadingStateChange(this, true, CanGoBack(), CanGoForward());
  }
  if (load->is_string) {
    load->result.url = load->url;
    load->result.body = load->document;
    // Finish is posted even though the document is at hand, so the end callbacks come after
    // StartLoad has returned. If posting fails, no Finish will come and the load must be retired
    // here to keep the counts balanced.
    if (!CefPostTask(TID_UI, base::Bind(&BrowserImpl::Finish, CefRefPtr<BrowserImpl>(this), load))) {
      if (Retire(load)) LoadDone();
    }
    return;
  }
  // The fetch waits for the network on the IO thread; the UI thread goes on.
  if (!CefPostTask(TID_IO, base::Bind(&BrowserImpl::Fetch, CefRefPtr<BrowserImpl>(this), load))) {
    Fetch(load);  // no IO thread: the fetch blocks this thread instead
  }
}

// Blocks its thread until the fetch ends or is cancelled. The result is stored before Finish is
// posted, and the posting orders the two threads, so Finish reads it without a lock.
void BrowserImpl::Fetch(CefRefPtr<Load> load) {
  load->result = load->fetcher->Fetch(load->url, &load->cancel);
  if (!CefPostTask(TID_UI, base::Bind(&BrowserImpl::Finish, CefRefPtr<BrowserImpl>(this), load))) {
    if (Retire(load)) LoadDone();  // the UI thread is gone
  }
}

void BrowserImpl::Finish(CefRefPtr<Load> load) {
  if (!Retire(load)) return;  // stopped, replaced or closed meanwhile
  CefRefPtr<CefClient> client = Client();
  CefRefPtr<CefLoadHandler> load_handler = client ? client->GetLoadHandler() : nullptr;
  CefRefPtr<CefDisplayHandler> display = client ? client->GetDisplayHandler() : nullptr;
  const CefRefPtr<FrameImpl>& frame = load->frame;
  const FetchedResource& page = load->result;
  if (!client || !frame->IsValid()) {
    // The frame went with its document; nothing to show.
  } else if (page.error != ERR_NONE) {
    // A failed load leaves the old document and the history untouched. The URL reported is the one
    // asked for, not the one in the result.
    if (load_handler) load_handler->OnLoadError(this, frame.get(), page.error, page.error_text, load->url);
  } else {
    // Committed before the callbacks, so handlers that ask for frames or history see the new
    // document's state.
    Commit(frame, page, load->step);
    if (display) {
      display->OnAddressChange(this, frame.get(), page.url);
      if (frame->IsMain()) {
        std::string title = document_scan::Title(page.body);
        // A document without a title is shown under its URL.
        display->OnTitleChange(this, title.empty() ? page.url : title);
      }
    }
    if (load_handler) load_handler->OnLoadEnd(this, frame.get(), page.status);
  }
  LoadEnded(load_handler);
  // Comes last, so a thread in WaitForNoLoads wakes only after this load's callbacks have run.
  LoadDone();
}

// Ends the frame's running load, if it has one; with report false the load handler hears nothing.
// It does not send the final loading-state change, which StopLoadOnUI does through LoadEnded.
void BrowserImpl::Abort(int64 frame_id, bool report) {
  CefRefPtr<Load> load;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = loads_.find(frame_id);
    if (found == loads_.end()) return;
    load = found->second;
  }
  // Retired before the cancel, so a Finish that is already queued finds the load ended and stays
  // silent.
  if (!Retire(load)) return;
  load->cancel.Cancel();
  CefRefPtr<CefClient> client = report ? Client() : nullptr;
  CefRefPtr<CefLoadHandler> handler = client ? client->GetLoadHandler() : nullptr;
  if (handler) handler->OnLoadError(this, load->frame.get(), ERR_ABORTED, "net::ERR_ABORTED", load->url);
  LoadDone();
}

// The first caller gets true and must then call LoadDone; later callers get false and must leave
// the load alone. The test and the change happen under one lock, since the IO thread can call this
// as well.
bool BrowserImpl::Retire(CefRefPtr<Load> load) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (load->retired) return false;
  load->retired = true;
  --loads_running_;
  auto found = loads_.find(load->frame->GetIdentifier());
  // Erases the entry only if it is still this load, so another load of the same frame would stay
  // registered.
  if (found != loads_.end() && found->second == load) loads_.erase(found);
  return true;
}

// Call it after Retire, which lowers the running count. With two frames loading, the first to end
// reports nothing, and the second reports that loading has stopped.
void BrowserImpl::LoadEnded(CefRefPtr<CefLoadHandler> handler) {
  if (!handler || IsClosed() || IsLoading()) return;
  handler->OnLoadingStateChange(this, false, CanGoBack(), CanGoForward());
}

// Makes the fetched page the frame's document. Only a main-frame commit goes on to change the
// history and replace the embedded frames.
void BrowserImpl::Commit(CefRefPtr<FrameImpl> frame, const FetchedResource& page,
                         HistoryStep step) {
  frame->SetContent(page.url, page.body);
  if (!frame->IsMain()) return;
  // Declared before the lock and therefore destroyed after it, so the references to the old frames
  // are dropped once mutex_ is free.
  std::vector<CefRefPtr<FrameImpl>> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (step) {
    case HistoryStep::kNew:
      // Cuts the entries ahead of the current one: with a, b, c and index 0, a new page d leaves
      // a, d and index 1.
      history_.resize(static_cast<size_t>(history_index_ + 1));
      history_.push_back(page.url);
      history_index_ = static_cast<int>(history_.size()) - 1;
      break;
    case HistoryStep::kBack:
      --history_index_;
      break;
    case HistoryStep::kForward:
      ++history_index_;
      break;
    case HistoryStep::kReload:
      break;
    case HistoryStep::kString:
      // A document shown in place of the current entry's keeps the entry.
      if (history_index_ >= 0 && history_[static_cast<size_t>(history_index_)] == page.url) break;
      // A string document under another URL is added like a new page, which also drops the forward
      // entries.
      history_.resize(static_cast<size_t>(history_index_ + 1));
      history_.push_back(page.url);
      history_index_ = static_cast<int>(history_.size()) - 1;
      break;
  }
  has_document_ = true;
  // The embedded frames of the old document go; the new document's come.
  gone.assign(frames_.begin() + 1, frames_.end());
  // Keeps only the main frame, whose object and identifier thus survive from document to document.
  frames_.resize(1);
  for (const document_scan::EmbeddedFrame& embedded : document_scan::EmbeddedFrames(page.body)) {
    CefRefPtr<FrameImpl> child =
        new FrameImpl(this, g_next_frame_id.fetch_add(1), embedded.name, frame);
    // An embedded frame gets its address and an empty document; no load is started for it here.
    child->SetContent(embedded.src, std::string());
    frames_.push_back(child);
  }
  for (auto& old : gone) old->Detach();
}

// Called on the UI thread for each fetched load. The hooks hold references to the handler, the
// browser and the frame, so these stay alive while the fetch runs on another thread. The browser
// in turn holds the load through loads_, and that circle of references is broken when Retire
// erases the entry.
PageFetcher BrowserImpl::MakeFetcher(CefRefPtr<CefFrame> frame) {
  CefRefPtr<CefClient> client = Client();
  CefRefPtr<CefRequestHandler> handler = client ? client->GetRequestHandler() : nullptr;
  CefRefPtr<BrowserImpl> self(this);
  PageFetcher::Hooks hooks;
  // Only an explicit STATE_DISABLED turns cookies off. With other values the request handler
  // decides, and without a handler cookies are accepted.
  const bool cookies_disabled = settings_.cookies == STATE_DISABLED;
  hooks.can_set_cookie = [handler, cookies_disabled](const CefCookie& cookie) {
    if (cookies_disabled) return false;
    return !handler || handler->CanSetCookie(cookie);
  };
  if (handler) {
    hooks.before_request = [handler, self, frame](CefRefPtr<CefRequest> request) {
      return handler->OnBeforeResourceLoad(self.get(), frame, request,
                                           new IgnoredRequestCallback());
    };
    hooks.complete = [handler, self, frame](CefRefPtr<CefRequest> request,
                                            CefRefPtr<CefResponse> response,
                                            cef_urlrequest_status_t status, int64 received) {
      handler->OnResourceLoadComplete(self.get(), frame, request, response, status, received);
    };
  }
  return PageFetcher(AcceptLanguages(), hooks);
}

// Runs as a UI task. A second close finds no client and returns, so OnBeforeClose is not repeated.
// When DoClose returns true the browser stays open with its loads running, unless ignore_keep is
// set.
void BrowserImpl::Close(bool ignore_keep) {
  CefRefPtr<CefClient> client = Client();
  if (!client) return;
  CefRefPtr<CefLifeSpanHandler> life_span = client->GetLifeSpanHandler();
  bool keep = life_span && life_span->DoClose(this);
  if (keep && !ignore_keep) return;
  // Loads end with the browser, without callbacks; their fetches stop now.
  std::vector<CefRefPtr<Load>> loads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied because Retire erases from loads_ and takes mutex_ itself.
    for (const auto& load : loads_) loads.push_back(load.second);
  }
  for (auto& load : loads) {
    if (!Retire(load)) continue;
    load->cancel.Cancel();
    LoadDone();
  }
  // Called while client_ is still set, so the handler can still reach the host and the frames.
  if (life_span) life_span->OnBeforeClose(this);
  std::vector<CefRefPtr<FrameImpl>> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.closed = true;
    // This is the step that makes the browser closed: from here GetHost and GetMainFrame return
    // null, and tasks still queued for navigations do nothing.
    client_ = nullptr;
    frames = frames_;
  }
  for (auto& frame : frames) frame->Detach();
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto& registry = Registry();
  // Drops the registry's reference. The object survives to the end of this call because the task
  // running it holds another.
  registry.erase(std::remove(registry.begin(), registry.end(), CefRefPtr<BrowserImpl>(this)),
                 registry.end());
}

// Unlike GetMainFrame, this also returns the frame after the browser has closed.
CefRefPtr<FrameImpl> BrowserImpl::MainFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.front();
}

// Returns a counted reference, so the client outlives the caller's use of it even if Close clears
// the member meanwhile. Null means closed.
CefRefPtr<CefClient> BrowserImpl::Client() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

// A copy taken under the lock, which later calls do not change.
cef_engine_script::HostRecord BrowserImpl::Record() {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

CefWindowInfo BrowserImpl::WindowInfo() { return window_info_; }

CefBrowserSettings BrowserImpl::Settings() { return settings_; }

bool BrowserImpl::IsClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !client_;
}

void BrowserImpl::RecordTouch(const char* type, const CefTouchEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.touches.push_back({type, event});
}

void BrowserImpl::RecordClear(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.clears.push_back(name);
}

// The browser's own setting wins over the context's preference, and the result is empty when
// neither is set. MakeFetcher asks again for each load, so a changed preference applies from the
// next load.
std::string BrowserImpl::AcceptLanguages() {
  std::string languages = CefString(&settings_.accept_language_list).ToString();
  if (!languages.empty()) return languages;
  CefRefPtr<CefValue> preference = request_context_->GetPreference("intl.accept_languages");
  return preference ? preference->GetString().ToString() : std::string();
}
