// BrowserImpl: one browser of the engine and its host. It plays out the
// engine's callback sequences on the UI thread and records what the embedder
// asks of the host, for tests to read through include/test/cef_engine_script.h.
//
// Sequences:
//   creation    OnAfterCreated, then a navigation to the start address
//   navigation  UI: OnLoadStart, OnLoadingStateChange(true); IO thread: the
//               fetch, with OnBeforeResourceLoad, CanSetCookie and
//               OnResourceLoadComplete per request sent; UI: either
//               OnAddressChange, OnTitleChange (main frame; the address when
//               the page has no title) and OnLoadEnd(status), or
//               OnLoadError; last, once no load of the browser runs,
//               OnLoadingStateChange(false)
//   string      LoadString is a load like a navigation, without the fetch:
//               its document is shown under the given address, status 0
//   stop/close  a new load of a frame, StopLoad and a close end the frame's
//               load at once: its fetch is cancelled; a new load and
//               StopLoad report OnLoadError(ERR_ABORTED) for it, a close
//               nothing. Close: DoClose; unless it keeps the browser,
//               OnBeforeClose
// The UI thread is free while a fetch waits for its server: touches, keys
// and other tasks go on. The status is the server's for http:, 0 for file:,
// about:blank and strings. Other schemes (https: included) fail with
// ERR_UNKNOWN_URL_SCHEME. Embedded frames are the <iframe> elements of the
// main document; they are not fetched.
#ifndef CEF_SRC_BROWSER_BROWSER_IMPL_H_
#define CEF_SRC_BROWSER_BROWSER_IMPL_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/frame_impl.h"
#include "browser/page_fetcher.h"
#include "include/cef_browser.h"
#include "include/cef_client.h"
#include "include/test/cef_engine_script.h"

class BrowserImpl : public CefBrowser, public CefBrowserHost {
 public:
  // How a navigation moves through the history. kString: a LoadString
  // document, a new entry unless it shows the current entry's address.
  enum class HistoryStep { kNew, kBack, kForward, kReload, kString };

  // Loads of every browser that have started and not yet ended (their last
  // callback has run, or they were cancelled). Any thread.
  static int LoadsInFlight();
  // Waits until LoadsInFlight() is 0, at most `timeout_ms`.
  static bool WaitForNoLoads(int timeout_ms);
  // Other work of the engine that waits on the IO thread (a download's
  // fetch) counts as a load in flight from Begun until Done.
  static void EngineWorkBegun();
  static void EngineWorkDone();

  BrowserImpl(int identifier, CefRefPtr<CefClient> client, const CefWindowInfo& window_info,
              const CefBrowserSettings& settings, CefRefPtr<CefRequestContext> request_context);
  ~BrowserImpl() override;

  // The open browsers, in creation order. Any thread.
  static std::vector<CefRefPtr<BrowserImpl>> OpenBrowsers();
  // The engine's object behind `browser`, or null.
  static CefRefPtr<BrowserImpl> From(CefRefPtr<CefBrowser> browser);

  // CefBrowser
  CefRefPtr<CefBrowserHost> GetHost() override;
  bool CanGoBack() override;
  void GoBack() override;
  bool CanGoForward() override;
  void GoForward() override;
  bool IsLoading() override;
  void Reload() override;
  void StopLoad() override;
  int GetIdentifier() override;
  bool IsSame(CefRefPtr<CefBrowser> that) override;
  bool HasDocument() override;
  CefRefPtr<CefFrame> GetMainFrame() override;
  CefRefPtr<CefFrame> GetFocusedFrame() override;
  CefRefPtr<CefFrame> GetFrame(int64 identifier) override;
  CefRefPtr<CefFrame> GetFrame(const CefString& name) override;
  size_t GetFrameCount() override;
  void GetFrameIdentifiers(std::vector<int64>& identifiers) override;
  void GetFrameNames(std::vector<CefString>& names) override;
  bool SendProcessMessage(CefProcessId target_process,
                          CefRefPtr<CefProcessMessage> message) override;
  bool SendProcessSyncMessage(CefProcessId target_process, CefRefPtr<CefProcessMessage> message,
                              CefRefPtr<CefProcessMessage>& response) override;

  // CefBrowserHost
  CefRefPtr<CefBrowser> GetBrowser() override;
  void CloseBrowser(bool force_close) override;
  void SetFocus(bool focus) override;
  void WasHidden(bool hidden) override;
  void WasResized() override;
  CefRefPtr<CefRequestContext> GetRequestContext() override;
  void StartDownload(const CefString& url) override;
  void SendKeyEvent(const CefKeyEvent& event) override;
  void SendTouchStartEvent(const CefTouchEvent& event) override;
  void SendTouchMoveEvent(const CefTouchEvent& event) override;
  void SendTouchEndEvent(const CefTouchEvent& event) override;
  void SendTouchCancelEvent(const CefTouchEvent& event) override;
  void ResizeWindow(int width, int height) override;
  void ClearNavigationHistory() override;
  void ClearVisitedLink() override;
  void ClearCache() override;
  void ClearLocalStorage() override;
  void ClearIndexedDB() override;

  // Engine side. UI thread: OnAfterCreated, then the first load of `url`.
  void Created(const std::string& url);
  // Queues a navigation of `frame` to the UI thread. Any thread.
  void PostNavigation(CefRefPtr<FrameImpl> frame, const std::string& url, HistoryStep step);
  // Queues a load of `document` into `frame` under `url`. Any thread.
  void PostShowString(CefRefPtr<FrameImpl> frame, const std::string& document,
                      const std::string& url);
  // Cancels every fetch of the open browsers (no callbacks). Any thread.
  static void CancelAllFetches();
  // UI thread: DoClose, and unless it keeps the browser (or `ignore_keep`),
  // OnBeforeClose and the end of the browser.
  void Close(bool ignore_keep);
  // The client; null once the browser has closed.
  CefRefPtr<CefClient> Client();
  // A fetcher that asks the client's request handler, for `frame`.
  PageFetcher MakeFetcher(CefRefPtr<CefFrame> frame);

  cef_engine_script::HostRecord Record();
  CefWindowInfo WindowInfo();
  CefBrowserSettings Settings();
  bool IsClosed();

 private:
  class Load;

  // UI thread: starts a navigation.
  void Navigate(CefRefPtr<FrameImpl> frame, std::string url, HistoryStep step);
  // UI thread: starts a LoadString load.
  void ShowString(CefRefPtr<FrameImpl> frame, std::string document, std::string url);
  // UI thread: reports the start of `load`, makes it its frame's load and
  // hands it on (the fetch to the IO thread, a string to Finish).
  void StartLoad(CefRefPtr<Load> load);
  // IO thread: the fetch of `load`.
  void Fetch(CefRefPtr<Load> load);
  // UI thread: the end of `load`, unless it was ended meanwhile.
  void Finish(CefRefPtr<Load> load);
  // UI thread: ends the frame's running load now; with `report`, as
  // OnLoadError(ERR_ABORTED).
  void Abort(int64 frame_id, bool report);
  // Takes `load` out of the running loads; false when it was out already.
  bool Retire(CefRefPtr<Load> load);
  // Ends the loading state when no load runs any more. UI thread.
  void LoadEnded(CefRefPtr<CefLoadHandler> handler);
  void StopLoadOnUI();
  // Makes the fetched page the frame's document, with the frames it embeds.
  void Commit(CefRefPtr<FrameImpl> frame, const FetchedResource& page, HistoryStep step);
  // The main frame, even after the browser closed.
  CefRefPtr<FrameImpl> MainFrame();
  void RecordTouch(const char* type, const CefTouchEvent& event);
  void RecordClear(const char* name);
  std::string AcceptLanguages();

  const int identifier_;
  const CefWindowInfo window_info_;
  const CefBrowserSettings settings_;
  const CefRefPtr<CefRequestContext> request_context_;

  // Guards the members below. Never held while a handler of the client runs.
  std::mutex mutex_;
  CefRefPtr<CefClient> client_;  // null once closed
  std::vector<CefRefPtr<FrameImpl>> frames_;  // the main frame first
  std::vector<std::string> history_;
  int history_index_ = -1;
  int loads_running_ = 0;
  std::map<int64, CefRefPtr<Load>> loads_;  // the running load of each frame
  bool has_document_ = false;
  cef_engine_script::HostRecord record_;

  IMPLEMENT_REFCOUNTING(BrowserImpl);
};

#endif  // CEF_SRC_BROWSER_BROWSER_IMPL_H_
