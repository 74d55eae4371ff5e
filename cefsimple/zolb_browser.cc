// ZolbBrowser: construction, Init, the life span, visibility, viewport,
// touch, the state handler, and page loading with its reports.
#include "zolb_browser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/hox_log.h"
#include "include/base/cef_bind.h"
#include "include/base/cef_logging.h"
#include "include/cef_command_line.h"
#include "include/cef_parser.h"
#include "include/cef_task.h"
#include "include/cef_trace.h"
#include "include/wrapper/cef_closure_task.h"
#include "zunder/qd_log.h"

// Log line of this object: prefix, operation, address, then the text.
#define ZOLB_LOG(severity, operation) \
  LOG(severity) << hox::LogPrefix("ZolbBrowser", operation) << " " << static_cast<const void*>(this)

// Trace with the browser process's ids.
#define ZOLB_TRACE_AT(level, ...) \
  qd_log_print(__FILE__, __FUNCTION__, __LINE__, level, 0xA00, 0x300, __VA_ARGS__)
#define ZOLB_TRACE(...) ZOLB_TRACE_AT(QD_LOG_LEVEL_NORMAL, __VA_ARGS__)

namespace {

// The black page shown in place of a page that failed.
const char kErrorPage[] = "<html><body bgcolor=\"black\"></body></html>";

// Maps the head unit's font families onto the fonts installed on it; run in
// every frame after each load. One line, spaces included.
const char kFontStyleScript[] =
    "      var node = document.createElement('style');       node.innerHTML = "
    "\""
    "@font-face {         font-family: 'QD Text CarUI';         src: local('QD Text CarUI "
    "Light');         font-weight: 100;         font-style: normal;       }       @font-face { "
    "        font-family: 'QD Text CarUI';         src: local('QD Text CarUI Regular');         "
    "font-weight: normal;         font-style: normal;       }       @font-face {         "
    "font-family: 'QD Text CarUI';         src: local('QD Text CarUI Bold');         "
    "font-weight: bold;         font-style: normal;       }       @font-face {         "
    "font-family: 'QD Text CarUI World';         src: local('QD Text CarUI World Regular');    "
    "     font-weight: normal;         font-style: normal;       }       @font-face {         "
    "font-family: 'QD Text CarUI World';         src: local('QD Text CarUI World Bold');       "
    "  font-weight: bold;         font-style: normal;       }       @font-face {         "
    "font-family: 'QD Text CarUI World';         src: local('QD Text CarUI World Light');      "
    "   font-weight: 100;         font-style: normal;       }"
    "\""
    ";       document.head.appendChild(node);     ";

// Gives the word for the "reason" field of the report OnRenderProcessTerminated writes. A normal
// termination gives an empty string, so the field is present but blank; a status without its own
// case gives "abnormal".
const char* TerminationReason(cef_termination_status_t status) {
  switch (status) {
    case TS_PROCESS_WAS_KILLED:
      return "killed";
    case TS_PROCESS_CRASHED:
      return "crashed";
    case TS_NORMAL_TERMINATION:
      return "";
    default:
      return "abnormal";
  }
}

// Passes null through, so callers can chain it on GetBrowser() and test one pointer. The counted
// result keeps the host alive while the caller works with it.
CefRefPtr<CefBrowserHost> HostOf(const CefRefPtr<CefBrowser>& browser) {
  return browser ? browser->GetHost() : nullptr;
}

}  // namespace

// Shared by all objects of the process. It starts at -1 because MakeInstanceId increments before
// it returns, which makes the first id 0.
int ZolbBrowser::unique_instance_id_ = -1;

ZolbBrowser::ZolbBrowser(const std::string& uri) : uri_(uri) {
  // Must be set before any report: ReportState calls the handler without testing it, and calling
  // an empty std::function is an error.
  on_state_changed_ = &ZolbBrowser::OnStateChanged;
  ZOLB_LOG(INFO, "ZolbBrowser");
  ZOLB_TRACE("uri_: %s\n", uri_.c_str());
}

ZolbBrowser::~ZolbBrowser() { ZOLB_LOG(INFO, "~ZolbBrowser"); }

CefRefPtr<CefFEPUIHandler> ZolbBrowser::GetFEPUIHandler() {
  ZOLB_LOG(INFO, "GetFEPUIHandler");
  return fepui_handler_;
}

void ZolbBrowser::Init(const std::string& url, int displayable_id, int width, int height) {
  ZOLB_TRACE("%s %s %d %d %d", "Init", url.c_str(), displayable_id, width, height);
  ZOLB_LOG(INFO, "Init") << " url: " << url << " displayable_id: " << displayable_id
                         << " width: " << width << " height: " << height;
  std::lock_guard<std::mutex> lock(init_mutex_);
  CefRefPtr<ZolbBrowser> self(this);

  // The size is kept in the member, not just passed on, because the viewport report in
  // OnStateChanged reads it back from here.
  window_info_.width = width;
  window_info_.height = height;
  window_info_.displayable_id = displayable_id;

  CefBrowserSettings settings;
  {
    // Held only while the list is copied. The last argument, 1, makes cef_string_utf16_set copy
    // the characters, so the settings own their text after `languages` and the lock are gone.
    std::lock_guard<std::mutex> language_lock(accept_language_mutex_);
    CefString languages(acceptLanguage_);
    cef_string_utf16_set(languages.c_str(), languages.length(), &settings.accept_language_list, 1);
  }
  settings.touch_events = STATE_ENABLED;
  settings.fep_ui = STATE_ENABLED;
  settings.instance_id = MakeInstanceId();

  // Assigned directly instead of through ReportState, since Init may run off the UI thread, where
  // listeners must not be called. It has to precede CreateBrowser, whose OnAfterCreated stores
  // CREATED_S; LoadUrl ignores requests while the state is still NONE_S.
  state_ = INITIALIZED_S;

  // Created before the browser is requested, so that GetFEPUIHandler already has a handler to
  // return when the engine asks for one.
  fepui_handler_ = new hox::HoxFEPUIHandler(uri_);

  CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
  // The command line belongs to the whole process, so the switch turns cookies off for each
  // browser created in it. Without the switch the setting keeps its default.
  if (command_line && command_line->HasSwitch("disable-cookie")) {
    settings.cookies = STATE_DISABLED;
    ZOLB_TRACE(" has disable cookie : %d ", 1);
  }

  // Only queues the creation. `this` goes along as the client, which gives the engine its own
  // reference, and the null request context selects the global one. The browser itself is taken
  // from OnAfterCreated, not from here.
  CefBrowserHost::CreateBrowser(window_info_, this, CefString(url), settings, nullptr);
}

int ZolbBrowser::MakeInstanceId() { return ++unique_instance_id_; }

// State handler -----------------------------------------------------------------

void ZolbBrowser::ReportState(State state, bool store) {
  // With `store` false the listeners hear the state but GetState keeps the old one. OnLoadStart
  // and SetViewportSize use this for events that should not replace the stored state.
  if (store) state_ = state;
  // Keeps the object alive through the listener calls, even if a listener makes the owner drop its
  // reference.
  CefRefPtr<ZolbBrowser> self(this);
  on_state_changed_(self, state);
}

// Turns a state into a log line and, for some states, a listener call. The switch picks a log text
// and optionally a listener state. A listener state goes to OnBrowserStateChanged; closed, title
// and viewport states have calls of their own; the rest are only logged. For example, LOADING_S
// sends kBrowserLoading, while FORWARD_ENABLED_S reaches no listener.
void ZolbBrowser::OnStateChanged(CefRefPtr<ZolbBrowser> self, State state) {
  const void* address = self.get();
  const char* text = nullptr;
  const char* listener_state = nullptr;
  switch (state) {
    case NONE_S: text = " NONE_S"; break;
    case INITIALIZED_S: text = " INITIALIZED_S"; break;
    // A browser that has just been created counts as idle for the listeners; loading is reported
    // separately.
    case CREATED_S: text = " Created"; listener_state = hox::InstanceClient::kBrowserIdle; break;
    case CLOSED_S: text = " Closed"; break;
    // Sends the same listener state as NOT_FOUND_S, so listeners cannot tell the two apart; only
    // the log text and the stored state differ.
    case LOAD_ERROR_S: text = " Load error"; listener_state = hox::InstanceClient::kBrowserNotFound; break;
    case LOADING_S: text = " Loading"; listener_state = hox::InstanceClient::kBrowserLoading; break;
    case SUSPENDED_S: text = " suspended"; listener_state = hox::InstanceClient::kInstanceSuspend; break;
    case COMPLETE_S: text = " complete"; listener_state = hox::InstanceClient::kBrowserComplete; break;
    case NOT_FOUND_S: text = " Not Found"; listener_state = hox::InstanceClient::kBrowserNotFound; break;
    case FORWARD_ENABLED_S: text = " FORWARD_ENABLED_S"; break;
    case BACKWARD_ENABLED_S: text = " BACKWARD_ENABLED_S"; break;
    case FORWARD_DISABLED_S: text = " FORWARD_DISABLED_S"; break;
    case BACKWARD_DISABLED_S: text = " BACKWARD_DISABLED_S"; break;
    case PAGETITLE_CHANGED_S: text = " Pagetitle changed"; break;
    case ADDRESS_CHANGED_S: return;  // reported silently
    case SETVIEWPORT_RESULT_S: text = " SETVIEWPORT RESULT"; break;
    case NOTIFY_SCROLL_UPDATE_S: text = " NOTIFY_SCROLL_UPDATE_S"; break;
  }
  // Every enumerator has a case, so this is reached only by a value outside the enum. It is logged
  // as a number and no listener hears it.
  if (!text) {
    LOG(INFO) << hox::LogPrefix("ZolbBrowser", "operator()") << " " << address
              << " state: " << static_cast<int>(state);
    return;
  }
  LOG(INFO) << hox::LogPrefix("ZolbBrowser", "operator()") << " " << address << text;

  // A copy: a listener may remove itself while it is being called.
  const std::vector<hox::BrowserListener*> listeners = self->listeners_;
  // The loop walks the copy, so a listener removed by another one during this round is still
  // called and must stay alive until the round ends. Null entries are skipped here because
  // AddBrowserListener accepts them.
  for (hox::BrowserListener* listener : listeners) {
    if (!listener) continue;
    if (listener_state) {
      listener->OnBrowserStateChanged(self->uri_, listener_state);
    } else if (state == CLOSED_S) {
      listener->OnBrowserClosed(self->uri_);
    } else if (state == PAGETITLE_CHANGED_S) {
      listener->OnPageTitleChanged(self->uri_, self->title_);
    } else if (state == SETVIEWPORT_RESULT_S) {
      // Height and width are both sent, even if only one changed. The values come from
      // window_info_, so whoever reports this state must update that first, as SetViewportSize
      // does.
      listener->OnViewportHeightChanged(self->uri_, self->window_info_.height);
      listener->OnViewportWidthChanged(self->uri_, self->window_info_.width);
    }
  }
}

// Life span ---------------------------------------------------------------------

CefRefPtr<CefBrowser> ZolbBrowser::GetBrowser() const {
  std::lock_guard<std::mutex> lock(browser_mutex_);
  return browser_;
}

void ZolbBrowser::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  ZOLB_LOG(INFO, "OnAfterCreated");
  {
    // The lock ends with this block, before the engine and the listeners are called. The mutex is
    // not recursive, so a listener calling GetBrowser under it would deadlock.
    std::lock_guard<std::mutex> lock(browser_mutex_);
    browser_ = browser;
  }
  if (browser && browser->GetHost()) {
    browser->GetHost()->SetFocus(true);
    SetNavigatorLanguages(browser);
  }
  // Comes after browser_ is stored, so a listener that reacts to the idle state with LoadUrl finds
  // a browser to load into.
  ReportState(CREATED_S, true);
}

bool ZolbBrowser::DoClose(CefRefPtr<CefBrowser> /*browser*/) {
  ZOLB_LOG(INFO, "DoClose");
  is_closing_ = true;
  // False lets the engine carry on with its normal close, which ends in OnBeforeClose; true would
  // leave the closing to the client.
  return false;
}

void ZolbBrowser::OnBeforeClose(CefRefPtr<CefBrowser> /*browser*/) {
  ZOLB_LOG(INFO, "OnBeforeClose");
  // Reported while browser_ is still set, so listeners can still reach the browser during
  // OnBrowserClosed. Once this callback returns, GetBrowser gives null.
  ReportState(CLOSED_S, true);
  CefRefPtr<CefBrowser> closed;
  {
    std::lock_guard<std::mutex> lock(browser_mutex_);
    // Swapping only moves the reference out. Dropping the last reference can run destructor code,
    // which should not happen while browser_mutex_ is held.
    closed.swap(browser_);
  }
  // `closed` lets the browser go outside the lock.
}

void ZolbBrowser::closeBrowser(bool force_close) {
  ZOLB_TRACE("%s = %d", "closeBrowser", force_close);
  ZOLB_LOG(INFO, "closeBrowser");
  // Off the UI thread the call reposts itself with the same argument and returns; the bound task
  // holds a reference to the object. One request from another thread therefore logs twice.
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::closeBrowser, this, force_close));
    return;
  }
  CefRefPtr<CefBrowserHost> host = HostOf(GetBrowser());
  // With `force_close` false the page's unload handler may still stop the close; with true it may
  // not. Before OnAfterCreated or after OnBeforeClose there is no host and the call does nothing.
  if (host) host->CloseBrowser(force_close);
}

void ZolbBrowser::SetVisible(bool visible) {
  ZOLB_TRACE("%s %s", "virtual void ZolbBrowser::SetVisible(bool)", visible ? "true" : "false");
  // The host is taken once: a close on the UI thread can take it away
  // between two look-ups.
  CefRefPtr<CefBrowserHost> host = HostOf(GetBrowser());
  // WasHidden takes the opposite sense: SetVisible(true) sends WasHidden(false).
  if (host) host->WasHidden(!visible);
}

void ZolbBrowser::SetTransparencyHole(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}

void ZolbBrowser::RemoveTransparencyHole() {}

void ZolbBrowser::SetSuspended(bool /*suspended*/) {}

void ZolbBrowser::SetViewport(int /*x*/, int /*y*/, int width, int height) {
  // Only the size is used; the position is dropped.
  SetViewportSize(width, height);
}

void ZolbBrowser::SetViewportSize(int width, int height) {
  ZOLB_LOG(INFO, "SetViewportSize") << "width: " << width << " height: " << height;
  ZOLB_TRACE("SetViewportSize width = %d height = %d", width, height);
  ZOLB_TRACE("Remove existing viewport size");
  // Posting first means the size below is changed on the UI thread, the same thread on which
  // OnStateChanged reads it for the listeners.
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::SetViewportSize, this, width, height));
    return;
  }
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (!browser) return;
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  if (!host) {
    ZOLB_LOG(ERROR, "SetViewportSize") << "Browser host not found.";
    return;
  }
  // The compositor cannot place a view smaller than 40 x 40.
  if (width > 39 && height > 39) {
    window_info_.width = width;
    window_info_.height = height;
    host->ResizeWindow(width, height);
    // Not stored: a resize after a finished load must not replace the stored page state.
    ReportState(SETVIEWPORT_RESULT_S, false);
  }
}

// Listeners -------------------------------------------------------------------

void ZolbBrowser::AddBrowserListener(hox::BrowserListener* listener) {
  // The pointer is not owned and not checked for duplicates. A listener added twice is called
  // twice per report and needs two removals.
  listeners_.push_back(listener);
}

void ZolbBrowser::RemoveBrowserListener(hox::BrowserListener* listener) {
  // Erases only the first match; an unknown listener is ignored.
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

// Touch -------------------------------------------------------------------------

void ZolbBrowser::OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                               const std::string& type) {
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (!browser) {
    ZOLB_LOG(INFO, "OnTouchEvent") << "browser is nullptr";
    return;
  }
  // Always posted, also from the UI thread, so touches keep their order
  // with the work already queued there. The task holds its own reference.
  CefPostTask(TID_UI, base::Bind(&dispatchTouch, browser.get(), type, event));
}

// Logs every touch point, then hands the whole event to the host call that matches `type`. The
// browser or its host may have gone between posting and running, so both are tested again here.
void dispatchTouch(CefBrowser* browser, std::string type,
                   CefStructBase<CefTouchEventTraits> event) {
  if (!browser) return;
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  if (!host) return;
  // Bounds the log loop by the size of the points array, whatever count the event carries. The
  // explicit uint64 is needed because std::min wants both arguments in one type.
  const uint64 count = std::min<uint64>(event.count, CEF_TOUCH_POINTS_MAX);
  for (uint64 i = 0; i < count; ++i) {
    const cef_touch_point_t& point = event.points[i];
    qd_log_print(__FILE__, __FUNCTION__, __LINE__, QD_LOG_LEVEL_DETAIL, 0xA00, 0x300,
                 "%p touch(%d) [%d] %s (%d,%d) %d", static_cast<void*>(browser),
                 static_cast<int>(i), point.id, type.c_str(), static_cast<int>(point.x),
                 static_cast<int>(point.y), event.id);
    LOG(INFO) << hox::LogPrefix("ZolbBrowser", "dispatchTouch") << " touch(" << i << ") ["
              << point.id << "] " << type << " (" << point.x << "," << point.y << ") "
              << event.id;
  }
  // The names are matched exactly, in lower case. Any other type is logged above but sent to no
  // one.
  if (type == "touchstart") {
    host->SendTouchStartEvent(event);
  } else if (type == "touchend") {
    host->SendTouchEndEvent(event);
  } else if (type == "touchmove") {
    host->SendTouchMoveEvent(event);
  } else if (type == "touchcancel") {
    host->SendTouchCancelEvent(event);
  }
}

// Page loading ------------------------------------------------------------------

void ZolbBrowser::LoadUrl(const std::string& url) {
  ZOLB_TRACE("%s %s", "LoadUrl", url.c_str());
  ZOLB_LOG(INFO, "LoadUrl") << " url: " << url;
  if (!CefCurrentlyOn(TID_UI)) {
    CefPostTask(TID_UI, base::Bind(&ZolbBrowser::LoadUrl, this, url));
    return;
  }
  CefRefPtr<CefBrowser> browser = GetBrowser();
  // A request made before the browser exists is dropped, not queued; the first page is the URL
  // given to Init.
  if (state_ == NONE_S || !browser) return;
  CefRefPtr<CefFrame> frame = browser->GetMainFrame();
  if (frame) frame->LoadURL(url);
}

// First step in keeping the black page out of the listeners' view. The frame's id is recorded
// here, OnLoadStart consumes it and sets error_page_starting_, and OnLoadingStateChange then skips
// its LOADING_S report. The id must be recorded before the load is requested, or its start would
// be taken for an ordinary one.
void ZolbBrowser::LoadErrorPage(CefRefPtr<CefFrame> frame, const CefString& url) {
  if (!frame) return;
  // The frame's next load is the page's: loads of a frame start in the order
  // they were asked for.
  error_page_requested_.insert(frame->GetIdentifier());
  // Loading the text under the failed URL keeps that address for the frame instead of a blank one.
  frame->LoadString(kErrorPage, url);
}

void ZolbBrowser::OnLoadStart(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame) {
  ZOLB_LOG(INFO, "OnLoadStart");
  // The timing trace is written only when this environment variable exists; its value does not
  // matter.
  if (std::getenv("BLINK_STATISTICS_OUTPUT")) {
    // The trace time is in microseconds, so dividing by 1000 gives milliseconds: 5250000 becomes
    // 5250.
    ZOLB_TRACE("%s <%d @ %d>", "LoadStart", static_cast<int32_t>(frame ? frame->GetIdentifier() : 0),
               static_cast<int32_t>(CefNowFromSystemTraceTime() / 1000));
  }
  // erase returns how many ids it removed, so the test also clears the mark. The next start in the
  // same frame counts as an ordinary load again.
  if (frame && error_page_requested_.erase(frame->GetIdentifier()) != 0) {
    // The black page replacing a failed one: the listeners keep the state
    // of the failure.
    ZOLB_LOG(INFO, "OnLoadStart") << " error page";
    error_page_starting_ = true;
    return;
  }
  // Starts arrive for each frame, so this one is not stored. OnLoadingStateChange stores LOADING_S
  // for the browser as a whole, and listeners may hear "loading" from both.
  ReportState(LOADING_S, false);
}

void ZolbBrowser::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            int httpStatusCode) {
  ZOLB_TRACE("%s <%s : %d>", "OnLoadEnd", "httpStatusCode", httpStatusCode);
  ZOLB_LOG(INFO, "OnLoadEnd") << " httpStatusCode: " << httpStatusCode;
  // Three outcomes: 200 reports completion, 0 is only logged, and any other status, such as 404,
  // puts the black page in the frame.
  if (httpStatusCode != 200 && httpStatusCode != 0) {
    if (frame) LoadErrorPage(frame, frame->GetURL());
    ZOLB_LOG(INFO, "OnLoadEnd") << "OnLoadEnd() httpStatusCode=" << httpStatusCode;
  } else if (httpStatusCode == 200) {
    ReportState(COMPLETE_S, true);
    CefRefPtr<CefFrame> main = browser ? browser->GetMainFrame() : nullptr;
    // Takes the main frame's address even when the load that ended was in a subframe, so url_
    // stays the page's address.
    if (main) url_ = main->GetURL().ToString();
  } else {
    ZOLB_LOG(INFO, "OnLoadEnd") << "OnLoadEnd() httpStatusCode=" << httpStatusCode;
  }

  if (!browser) return;
  std::vector<int64> identifiers;
  // Reached for every status, since no branch above returns. The ids are a snapshot and a frame
  // may vanish before its turn, so each look-up is tested for null.
  browser->GetFrameIdentifiers(identifiers);
  for (int64 identifier : identifiers) {
    CefRefPtr<CefFrame> each = browser->GetFrame(identifier);
    if (each) each->ExecuteJavaScript(kFontStyleScript, "", 1);
  }
}

void ZolbBrowser::OnLoadError(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame,
                              ErrorCode errorCode, const CefString& errorText,
                              const CefString& failedUrl) {
  ZOLB_LOG(INFO, "OnLoadError") << failedUrl.ToString();
  // The engine gives this code when a load is cancelled, for example because a new navigation
  // replaced it. Showing the black page or reporting a failure would then disturb the load that
  // took over.
  if (errorCode == ERR_ABORTED) {
    ZOLB_LOG(INFO, "OnLoadError") << "ERR_ABORTED. RETURN";
    return;
  }
  ZOLB_LOG(INFO, "OnLoadError") << " ErrorText: " << errorText.ToString();
  LoadErrorPage(frame, failedUrl);
  ZOLB_TRACE("LoadError - failed url = %s, uri: %s", failedUrl.ToString().c_str(), uri_.c_str());
  ZOLB_TRACE("LoadError - error code: %d, errorText = [%s], uri: %s", static_cast<int>(errorCode),
             errorText.ToString().c_str(), uri_.c_str());
  // The black page is already requested, but its start will be filtered by the mark LoadErrorPage
  // left, so this failure is not followed by a "loading" report for that page.
  ReportState(LOAD_ERROR_S, true);
}

void ZolbBrowser::OnLoadingStateChange(CefRefPtr<CefBrowser> /*browser*/, bool isLoading,
                                       bool canGoBack, bool canGoForward) {
  // The engine reports the loading state right after each load start.
  const bool error_page = isLoading && error_page_starting_;
  // Cleared on every call, so the mark covers just the one report that follows the black page's
  // start.
  error_page_starting_ = false;
  if (isLoading && !error_page) ReportState(LOADING_S, true);
  // These reports are stored too, so GetState returns the latest stored event, not the progress of
  // the load. With isLoading true and both directions unavailable, state_ becomes LOADING_S, then
  // FORWARD_DISABLED_S, and ends as BACKWARD_DISABLED_S.
  ReportState(canGoForward ? FORWARD_ENABLED_S : FORWARD_DISABLED_S, true);
  ReportState(canGoBack ? BACKWARD_ENABLED_S : BACKWARD_DISABLED_S, true);
}

void ZolbBrowser::OnAddressChange(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> frame,
                                  const CefString& url) {
  ZOLB_LOG(INFO, "OnAddressChange") << url.ToString();
  // Address changes in subframes are ignored, as url_ stands for the whole page.
  if (frame && frame->IsMain()) {
    url_ = url.ToString();
    // The handler returns early for this state, so no listener is called; the owner reads the new
    // address with GetUrl.
    ReportState(ADDRESS_CHANGED_S, true);
  }
}

void ZolbBrowser::OnTitleChange(CefRefPtr<CefBrowser> /*browser*/, const CefString& title) {
  // Set before the report, because OnStateChanged passes title_ to the listeners.
  title_ = title.ToString();
  ReportState(PAGETITLE_CHANGED_S, true);
}

void ZolbBrowser::PlatformTitleChange(CefRefPtr<CefBrowser> /*browser*/, const CefString& title) {
  ZOLB_LOG(INFO, "PlatformTitleChange") << " title: " << title.ToString();
}

void ZolbBrowser::NotifyScrollOffset(CefRefPtr<CefBrowser> /*browser*/, CefScrollOffset offset) {
  const cef_scroll_offset_t& held = scroll_offset_;
  // While all four sizes are zero, nothing real has been stored yet. The first offset is then
  // reported even if it equals the initial zeros; a plain comparison would swallow it.
  const bool sizes_known = held.content_width != 0 || held.content_height != 0 ||
                           held.viewport_width != 0 || held.viewport_height != 0;
  const bool same = held.x == offset.x && held.y == offset.y &&
                    held.content_width == offset.content_width &&
                    held.content_height == offset.content_height &&
                    held.viewport_width == offset.viewport_width &&
                    held.viewport_height == offset.viewport_height;
  // Drops repeats: after x=0, y=100 with known sizes, the same six values again do nothing, while
  // y=101 is stored and reported.
  if (sizes_known && same) return;
  scroll_offset_ = offset;
  ReportState(NOTIFY_SCROLL_UPDATE_S, true);
}

bool ZolbBrowser::OnConsoleMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& message,
                                   const CefString& /*source*/, int /*line*/) {
  std::string text = message.ToString();
  // A message can contain NUL characters; each becomes a space, so "a", NUL, "b" prints as "a b"
  // on one readable line.
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::cerr << text << std::endl;
  // True tells the engine the message is handled, which keeps it out of the engine's own console
  // log.
  return true;
}

void ZolbBrowser::OnResourceLoadComplete(CefRefPtr<CefBrowser> /*browser*/,
                                         CefRefPtr<CefFrame> /*frame*/,
                                         CefRefPtr<CefRequest> request,
                                         CefRefPtr<CefResponse> /*response*/,
                                         URLRequestStatus /*status*/,
                                         int64 /*received_content_length*/) {
  ZOLB_TRACE("%s: %d, %s: %s", "ZolbBrowser::OnResourceLoadComplete Identifier",
             static_cast<int>(request->GetIdentifier()), "Resource load complete URL ",
             request->GetURL().ToString().c_str());
}

bool ZolbBrowser::OnBeforePopup(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                const CefString& target_url,
                                const CefString& /*target_frame_name*/,
                                WindowOpenDisposition /*target_disposition*/,
                                bool /*user_gesture*/, const CefPopupFeatures& /*popupFeatures*/,
                                CefWindowInfo& /*windowInfo*/, CefRefPtr<CefClient>& /*client*/,
                                CefBrowserSettings& /*settings*/,
                                bool* /*no_javascript_access*/) {
  ZOLB_LOG(INFO, "OnBeforePopup") << target_url.ToString();
  // True cancels the popup, so the out parameters need no values.
  return true;
}

// Writes one JSON line about the lost render process to standard error and to the trace. For a
// crash it is {"cmd":"closed","params":{"engineId":<uri_>,"reason":"crashed"}}. It makes no state
// report, so listeners are not called and the stored state stays as it was.
void ZolbBrowser::OnRenderProcessTerminated(CefRefPtr<CefBrowser> /*browser*/,
                                            TerminationStatus status) {
  CefRefPtr<CefDictionaryValue> params = CefDictionaryValue::Create();
  params->SetString("engineId", uri_);
  params->SetString("reason", TerminationReason(status));
  CefRefPtr<CefDictionaryValue> report = CefDictionaryValue::Create();
  report->SetString("cmd", "closed");
  // `params` is filled completely before this call, because SetDictionary may take it over and
  // leave the old reference invalid.
  report->SetDictionary("params", params);
  CefRefPtr<CefValue> value = CefValue::Create();
  value->SetDictionary(report);

  // Chooses only the log text; the JSON above already has its reason from TerminationReason.
  switch (status) {
    case TS_NORMAL_TERMINATION:
      ZOLB_LOG(INFO, "OnRenderProcessTerminated") << " TS_NORMAL_TERMINATION";
      break;
    case TS_PROCESS_WAS_KILLED:
      ZOLB_LOG(INFO, "OnRenderProcessTerminated") << " TS_PROCESS_WAS_KILLED";
      break;
    case TS_PROCESS_CRASHED:
      ZOLB_LOG(INFO, "OnRenderProcessTerminated") << " TS_PROCESS_CRASHED";
      break;
    default:
      ZOLB_LOG(INFO, "OnRenderProcessTerminated") << " abnormal";
      break;
  }
  const std::string json = CefWriteJSON(value, JSON_WRITER_DEFAULT).ToString();
  // std::endl flushes, so the line is out at once for whoever reads standard error.
  std::cerr << json << std::endl;
  ZOLB_TRACE("Terminated Reason:%s\n", json.c_str());
}

#undef ZOLB_LOG
#undef ZOLB_TRACE_AT
#undef ZOLB_TRACE
