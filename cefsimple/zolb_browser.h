// ZolbBrowser: the web-engine client of one browser instance in a browser
// process. It creates the instance's browser, turns the engine's display,
// life-span, load, request, download and keyboard callbacks into state
// reports for the registered hox::BrowserListeners, and lets the instance's
// owner drive the browser through hox::HoxBrowserDelegate.
//
// Threads: the engine calls the handler operations on its UI thread, where
// every state report and listener call runs too. Operations the owner calls
// from other threads post their engine work to the UI thread (each says so);
// posted tasks hold a counted reference to the object.
#ifndef CEFSIMPLE_ZOLB_BROWSER_H_
#define CEFSIMPLE_ZOLB_BROWSER_H_

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "browser_listener.h"
#include "hox/client/browser/speller/hox_fepuihandler_impl.h"
#include "hox_browser_delegate.h"
#include "include/cef_client.h"
#include "include/cef_cookie.h"

class ZolbBrowser : public CefClient,
                    public CefDisplayHandler,
                    public CefLifeSpanHandler,
                    public CefLoadHandler,
                    public CefRequestHandler,
                    public CefDownloadHandler,
                    public CefKeyboardHandler,
                    public hox::HoxBrowserDelegate {
 public:
  // Browser states handed to the state handler.
  enum State {
    NONE_S = 0,
    INITIALIZED_S = 1,
    CREATED_S = 2,
    CLOSED_S = 3,
    LOAD_ERROR_S = 4,
    LOADING_S = 5,
    SUSPENDED_S = 6,
    COMPLETE_S = 7,
    NOT_FOUND_S = 8,
    FORWARD_ENABLED_S = 9,
    BACKWARD_ENABLED_S = 10,
    FORWARD_DISABLED_S = 11,
    BACKWARD_DISABLED_S = 12,
    PAGETITLE_CHANGED_S = 13,
    ADDRESS_CHANGED_S = 14,
    SETVIEWPORT_RESULT_S = 15,
    NOTIFY_SCROLL_UPDATE_S = 16,
  };

  // A client for the instance `uri`; no browser exists until Init.
  explicit ZolbBrowser(const std::string& uri);

  // CefClient. The display, download, life-span, load and request handlers
  // are the object itself; the keyboard handler is none, so key events
  // reach OnPreKeyEvent only when the owner passes them.
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
  // The instance's on-screen keyboard handler (none before Init).
  CefRefPtr<CefFEPUIHandler> GetFEPUIHandler() override;
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

  // hox::HoxBrowserDelegate. Init runs on the caller's thread and creates
  // the browser asynchronously: it arrives through OnAfterCreated.
  void Init(const std::string& url, int displayable_id, int width, int height) override;

  // CefDisplayHandler (UI thread). Console messages go to standard error.
  bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, const CefString& message,
                        const CefString& source, int line) override;
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
  void NotifyScrollOffset(CefRefPtr<CefBrowser> browser, CefScrollOffset offset) override;
  void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                       const CefString& url) override;

  // CefLifeSpanHandler (UI thread). Popups are always refused.
  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                     const CefString& target_url, const CefString& target_frame_name,
                     WindowOpenDisposition target_disposition, bool user_gesture,
                     const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                     CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                     bool* no_javascript_access) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

  // CefLoadHandler (UI thread).
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                   ErrorCode errorCode, const CefString& errorText,
                   const CefString& failedUrl) override;
  void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                            bool canGoForward) override;
  void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                 int httpStatusCode) override;

  // CefDownloadHandler (UI thread). Downloads go where the instance's
  // download link points.
  void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> download_item,
                        const CefString& suggested_name,
                        CefRefPtr<CefBeforeDownloadCallback> callback) override;
  void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> download_item,
                         CefRefPtr<CefDownloadItemCallback> callback) override;

  // CefKeyboardHandler: acts on F1, F2, F4, F9, BACK and F12 key-down
  // events; true when the key was consumed. UI thread.
  bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event,
                     CefEventHandle os_event, bool* is_keyboard_shortcut) override;

  // CefRequestHandler. CanSetCookie and the resource callbacks run on the
  // engine's request thread, OnRenderProcessTerminated on the UI thread.
  bool CanSetCookie(const CefCookie& cookie) override;
  ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefRequest> request,
                                   CefRefPtr<CefRequestCallback> callback) override;
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser,
                                 TerminationStatus status) override;
  void OnResourceLoadComplete(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefRequest> request, CefRefPtr<CefResponse> response,
                              URLRequestStatus status, int64 received_content_length) override;

  // hox::HoxBrowserDelegate, any thread.
  void OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                    const std::string& type) override;
  void ChangeAcceptLanguage(const std::string& language) override;
  void DeleteBrowserCache() override;
  void DeleteBrowserStorage() override;
  void SetVisible(bool visible) override;
  // The next three do nothing: the engine's view needs none of them.
  void SetTransparencyHole(int x, int y, int width, int height) override;
  void RemoveTransparencyHole() override;
  void SetSuspended(bool suspended) override;
  void SetViewport(int x, int y, int width, int height) override;
  void LoadUrl(const std::string& url) override;
  // Listeners are added and removed on the UI thread or before Init.
  void AddBrowserListener(hox::BrowserListener* listener) override;
  void RemoveBrowserListener(hox::BrowserListener* listener) override;

  // Asks the engine to close the browser; posts itself to the UI thread.
  void closeBrowser(bool force_close);
  // Resizes the view to at least 40 x 40 pixels (smaller sizes change
  // nothing); posts itself to the UI thread.
  void SetViewportSize(int width, int height);
  // The next instance id of the process: 0, 1, 2, ... Not atomic.
  static int MakeInstanceId();

  // Page title as the platform reports it; only logged.
  void PlatformTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title);

  // Languages: the language part of a locale name ("en_US" gives "en").
  static std::string ExtractLanguageCode(const std::string& language);
  // The accept-language list for a locale name ("de_DE" gives "de_DE,de").
  std::string MakeAcceptLanguages(const std::string& language);
  // Makes `language` the page language: the navigator's preference and the
  // "Accept-Language" header of every later request. Any thread.
  void setAcceptLanguage(const std::string& language);
  // Writes the accept-language list into the browser's preference; posts
  // itself to the UI thread.
  void SetNavigatorLanguages(CefRefPtr<CefBrowser> browser);

  // Clearing; each posts itself to the UI thread.
  void deleteHistory();
  void deleteCache();
  void deleteStorage();
  void deleteCookies();

  // A cookie manager kept for the owner.
  void RegisterCookieManager(CefRefPtr<CefCookieManager> manager);
  CefRefPtr<CefCookieManager> GetCookieManager();

  // File utilities for the owner, on the caller's thread.
  // Whether `path` exists (any kind of file).
  bool FileExist(std::string path);
  // Copies `source` to `destination`; true when the copy has the source's size.
  bool FileCopy(std::string source, std::string destination);
  // Removes the tree at `path` without following symbolic links; 0 on
  // success, else the failing step's result (-1 for an unreadable entry).
  int RemoveDirectory(std::string path);
  // Closes `browser` through its host; run as a posted task.
  static void CloseBrowserNow(CefRefPtr<CefBrowser> browser, bool force_close);

  // What the object holds now, for the owner. UI thread, or after the UI
  // thread's work is done.
  State GetState() const { return static_cast<State>(state_); }
  std::string GetTitle() const { return title_; }
  std::string GetUrl() const { return url_; }
  // The engine's browser, null before OnAfterCreated and after
  // OnBeforeClose. Any thread.
  CefRefPtr<CefBrowser> GetBrowser() const;
  // The current accept-language list. Any thread.
  std::string GetAcceptLanguage();

 private:
  // Stores `state` when `store` is set, then hands it to the state handler.
  void ReportState(State state, bool store);
  // The state handler installed by the constructor.
  static void OnStateChanged(CefRefPtr<ZolbBrowser> self, State state);

  ~ZolbBrowser() override;

  // Shows the black page in `frame` under `url`. UI thread.
  void LoadErrorPage(CefRefPtr<CefFrame> frame, const CefString& url);

  // The browser is read on the owner's threads (touch delivery, visibility,
  // language) while the UI thread sets and clears it: readers take a
  // counted reference under the lock and work with that.
  mutable std::mutex browser_mutex_;  // guards browser_
  CefRefPtr<CefBrowser> browser_;
  std::function<void(CefRefPtr<ZolbBrowser>, State)> on_state_changed_;
  CefRefPtr<hox::HoxFEPUIHandler> fepui_handler_;
  const std::string uri_;
  std::mutex init_mutex_;  // held for the whole of Init
  int32_t state_ = NONE_S;
  std::string title_;
  CefWindowInfo window_info_;
  std::string url_;
  // Written by the owner's thread, read by the engine's request thread.
  std::mutex accept_language_mutex_;  // guards acceptLanguage_
  CefString acceptLanguage_;
  bool is_closing_ = false;
  CefScrollOffset scroll_offset_;
  CefRefPtr<CefCookieManager> cookie_manager_;
  std::vector<hox::BrowserListener*> listeners_;
  // The error page is a load of its own; its start must not turn the
  // "notFound" the listeners just heard back into "loading". UI thread only.
  std::set<int64> error_page_requested_;  // frames asked to show it
  bool error_page_starting_ = false;      // its start is being reported

  static int unique_instance_id_;

  IMPLEMENT_REFCOUNTING(ZolbBrowser);
};

// Sends one touch event of `type` to `browser`'s host. UI thread.
void dispatchTouch(CefBrowser* browser, std::string type,
                   CefStructBase<CefTouchEventTraits> event);

#endif  // CEFSIMPLE_ZOLB_BROWSER_H_
