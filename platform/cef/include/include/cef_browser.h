// CefBrowser: one browser (a page with its frames and history), and
// CefBrowserHost: the embedder's side of it (creation, focus, visibility,
// size, input, closing and the data the browser keeps).
//
// Unless a member says otherwise, call them on the UI thread; navigation and
// closing happen asynchronously on it and are reported to the client's
// handlers there.
#ifndef CEF_INCLUDE_CEF_BROWSER_H_
#define CEF_INCLUDE_CEF_BROWSER_H_

#include <vector>

#include "include/cef_base.h"
#include "include/cef_frame.h"
#include "include/cef_process_message.h"
#include "include/cef_request_context.h"
#include "include/internal/cef_types_wrappers.h"

class CefBrowserHost;
class CefClient;

class CefBrowser : public virtual CefBase {
 public:
  // The browser's host; null once the browser has closed.
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  // Whether the history has an entry before the current one.
  virtual bool CanGoBack() = 0;
  // Navigates to the previous history entry (nothing without one).
  virtual void GoBack() = 0;
  // Whether the history has an entry after the current one.
  virtual bool CanGoForward() = 0;
  // Navigates to the next history entry (nothing without one).
  virtual void GoForward() = 0;
  // Whether a navigation is under way.
  virtual bool IsLoading() = 0;
  // Loads the current history entry again.
  virtual void Reload() = 0;
  // Ends a navigation under way.
  virtual void StopLoad() = 0;
  // The process-wide unique id of the browser (from 1).
  virtual int GetIdentifier() = 0;
  // Whether `that` is this very browser.
  virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
  // Whether a document has been loaded.
  virtual bool HasDocument() = 0;
  // The main frame (null once the browser has closed).
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
  // The frame holding the focus, else the main frame.
  virtual CefRefPtr<CefFrame> GetFocusedFrame() = 0;
  // The frame with `identifier`, or null.
  virtual CefRefPtr<CefFrame> GetFrame(int64 identifier) = 0;
  // The frame named `name` (empty: the main frame), or null.
  virtual CefRefPtr<CefFrame> GetFrame(const CefString& name) = 0;
  // Number of frames, the main frame included.
  virtual size_t GetFrameCount() = 0;
  // Fills `identifiers` with the ids of all frames, the main frame first.
  virtual void GetFrameIdentifiers(std::vector<int64>& identifiers) = 0;
  // Fills `names` with the names of all frames.
  virtual void GetFrameNames(std::vector<CefString>& names) = 0;
  // Sends `message` to the render process; false when it cannot be sent.
  virtual bool SendProcessMessage(CefProcessId target_process,
                                  CefRefPtr<CefProcessMessage> message) = 0;
  // Sends `message` to the render process and waits for its answer, which
  // is stored in `response`; false when none came.
  virtual bool SendProcessSyncMessage(CefProcessId target_process,
                                      CefRefPtr<CefProcessMessage> message,
                                      CefRefPtr<CefProcessMessage>& response) = 0;
};

class CefBrowserHost : public virtual CefBase {
 public:
  // Creates a browser asynchronously: on the UI thread the client's
  // life-span handler receives OnAfterCreated, then `url` (when not empty)
  // is loaded into the main frame. A null `request_context` means the
  // global one. False when the UI thread is not up or `client` is null.
  // Any thread.
  CEF_EXPORT static bool CreateBrowser(const CefWindowInfo& windowInfo,
                            CefRefPtr<CefClient> client, const CefString& url,
                            const CefBrowserSettings& settings,
                            CefRefPtr<CefRequestContext> request_context);

  // The browser of this host.
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // Asks to close the browser: the client's DoClose is called (after the
  // page's unload handlers unless `force_close`), and unless it answers
  // true, OnBeforeClose follows and the browser is gone. Any thread.
  virtual void CloseBrowser(bool force_close) = 0;
  // Gives the browser's view the input focus, or takes it away.
  virtual void SetFocus(bool focus) = 0;
  // Hides the view (true) or shows it again (false).
  virtual void WasHidden(bool hidden) = 0;
  // Tells the browser that the view's size changed.
  virtual void WasResized() = 0;
  // The request context that the browser's requests go through.
  virtual CefRefPtr<CefRequestContext> GetRequestContext() = 0;
  // Downloads `url` through the client's download handler.
  virtual void StartDownload(const CefString& url) = 0;
  // Hands a key event to the page, asking the keyboard handler first.
  virtual void SendKeyEvent(const CefKeyEvent& event) = 0;

  // Touch input: one event record each, for the page.
  virtual void SendTouchStartEvent(const CefTouchEvent& event) = 0;
  virtual void SendTouchMoveEvent(const CefTouchEvent& event) = 0;
  virtual void SendTouchEndEvent(const CefTouchEvent& event) = 0;
  virtual void SendTouchCancelEvent(const CefTouchEvent& event) = 0;

  // Resizes the browser's view to `width` x `height` pixels.
  virtual void ResizeWindow(int width, int height) = 0;

  // Forget data of this browser: the back/forward history (the current
  // entry stays), the visited-link marks, the HTTP cache, the pages' local
  // storage and their IndexedDB databases.
  virtual void ClearNavigationHistory() = 0;
  virtual void ClearVisitedLink() = 0;
  virtual void ClearCache() = 0;
  virtual void ClearLocalStorage() = 0;
  virtual void ClearIndexedDB() = 0;
};

#endif  // CEF_INCLUDE_CEF_BROWSER_H_
