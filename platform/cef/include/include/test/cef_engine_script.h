// Script access to the engine for tests and for trying a browser process by
// hand: read what the embedder asked of the engine (focus, visibility,
// sizes, touch sends, clearing, scripts run, preference writes) and raise
// what a real engine would raise on its own (a render-process end, a
// console message, a scroll change, a key, an on-screen keyboard request, a
// download).
//
// Every Raise... call runs the engine's work on the UI thread and returns
// after it (at once when called on the UI thread); it needs the UI thread
// to be up (CefInitializeUIThread). Reads may come from any thread.
#ifndef CEF_INCLUDE_TEST_CEF_ENGINE_SCRIPT_H_
#define CEF_INCLUDE_TEST_CEF_ENGINE_SCRIPT_H_

#include <functional>
#include <string>
#include <vector>

#include "include/cef_browser.h"
#include "include/cef_fepui_handler.h"
#include "include/internal/cef_types_wrappers.h"

namespace cef_engine_script {

// One touch event the embedder sent: "touchstart", "touchmove",
// "touchend" or "touchcancel", with the record as sent.
struct TouchSend {
  std::string type;
  CefTouchEvent event;
};

// What the embedder asked of one browser's host so far.
struct HostRecord {
  bool focused = false;
  bool hidden = false;
  // The view's size: the window information's, then the last ResizeWindow.
  int width = 0;
  int height = 0;
  // Every ResizeWindow call, in order.
  std::vector<std::pair<int, int>> resizes;
  std::vector<TouchSend> touches;
  // Names of the Clear... operations called ("ClearCache", ...), in order.
  std::vector<std::string> clears;
  // The force flag of every CloseBrowser call, in order.
  std::vector<bool> close_requests;
  // Whether OnBeforeClose has run.
  bool closed = false;
};

// A snapshot of the host record of `browser` (empty for a null browser).
HostRecord GetHostRecord(CefRefPtr<CefBrowser> browser);
// The window information and settings the browser was created with.
CefWindowInfo GetWindowInfo(CefRefPtr<CefBrowser> browser);
CefBrowserSettings GetSettings(CefRefPtr<CefBrowser> browser);

// One ExecuteJavaScript call of a frame.
struct ExecutedScript {
  std::string code;
  std::string script_url;
  int start_line = 0;
};
// Every script run in `frame` since it was created, in order.
std::vector<ExecutedScript> GetExecutedJavaScript(CefRefPtr<CefFrame> frame);
// The frame's current document: the fetched body, or the LoadString text.
std::string GetDocument(CefRefPtr<CefFrame> frame);

// One SetPreference call that succeeded: the name and the value as JSON.
struct PreferenceWrite {
  std::string name;
  std::string json;
};
std::vector<PreferenceWrite> GetPreferenceWrites();
// Makes the global context refuse changes of `name` (CanSetPreference false).
void SetPreferenceLocked(const std::string& name, bool locked);

// Browsers that are open now, in creation order.
std::vector<CefRefPtr<CefBrowser>> GetBrowsers();
// Closes every open browser at once (DoClose and OnBeforeClose as for a
// forced close, whatever DoClose answers), then forgets the cookies,
// preference values and writes: the engine is as after start-up.
void ResetEngine();

// Runs `work` on the UI thread and waits for it, at most `timeout_ms`;
// false when it did not run in time (or the UI thread is not up).
bool RunOnUIThread(const std::function<void()>& work, int timeout_ms = 10000);
// Waits until the engine's loads in flight have ended (their fetches run on
// the IO thread) and the UI thread has run every task queued before, and
// the tasks those queued, until rounds find nothing new (at most
// `timeout_ms` in all). False on time-out, e.g. while a page's server does
// not answer. Returns at once on the UI thread.
bool FlushUIThread(int timeout_ms = 10000);

// The render process of `browser` ended with `status`.
void RaiseRenderProcessTerminated(CefRefPtr<CefBrowser> browser,
                                  cef_termination_status_t status);
// The page wrote a console message; returns the display handler's answer.
// Unless the handler consumed it, the engine writes it to standard error.
bool RaiseConsoleMessage(CefRefPtr<CefBrowser> browser, const std::string& message,
                         const std::string& source, int line);
// The page's scroll position or sizes changed.
void RaiseScrollOffset(CefRefPtr<CefBrowser> browser, const CefScrollOffset& offset);
// A key was pressed: the keyboard handler's OnPreKeyEvent answer (false
// without a handler).
bool RaiseKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event);

// The request of an on-screen keyboard, as the handler answers it.
class FEPUIRequest : public CefFEPUICallback {
 public:
  // Whether the handler took the request (OnOpenFEPUI returned true).
  virtual bool handled() = 0;
  // Whether Continue has been called, and with what.
  virtual bool answered() = 0;
  virtual bool success() = 0;
  virtual std::string value() = 0;
  // Waits until Continue has been called, at most `timeout_ms`.
  virtual bool WaitForAnswer(int timeout_ms) = 0;
};
// An editable field of kind `type` holding `value` got the focus.
// `attributes` (may be null) are its element attributes.
CefRefPtr<FEPUIRequest> RaiseOpenFEPUI(CefRefPtr<CefBrowser> browser,
                                       cef_fep_ui_type_t type, const std::string& value,
                                       CefRefPtr<CefDictionaryValue> attributes);
// The field lost the focus.
void RaiseCloseFEPUI(CefRefPtr<CefBrowser> browser);

// How a scripted download ends.
enum class DownloadEnd {
  kComplete,  // written to the chosen path
  kCancel,    // cancelled by the user after the first progress report
};
// Downloads `url` as if the page had asked for it (CefBrowserHost::
// StartDownload does the same with kComplete); returns when the engine has
// handed the download to the handler and, once the handler answered, has
// finished it.
void RaiseDownload(CefRefPtr<CefBrowser> browser, const std::string& url, DownloadEnd end);

}  // namespace cef_engine_script

#endif  // CEF_INCLUDE_TEST_CEF_ENGINE_SCRIPT_H_
