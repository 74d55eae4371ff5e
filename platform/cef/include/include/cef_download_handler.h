// CefDownloadHandler: where downloads go and how they progress. Called on
// the UI thread.
#ifndef CEF_INCLUDE_CEF_DOWNLOAD_HANDLER_H_
#define CEF_INCLUDE_CEF_DOWNLOAD_HANDLER_H_

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_download_item.h"

// Answers OnBeforeDownload.
class CefBeforeDownloadCallback : public virtual CefBase {
 public:
  // Starts the download into `download_path` (empty: the engine's download
  // folder with the suggested name). Only the first call counts.
  virtual void Continue(const CefString& download_path, bool show_dialog) = 0;
};

// Controls a running download.
class CefDownloadItemCallback : public virtual CefBase {
 public:
  virtual void Cancel() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

class CefDownloadHandler : public virtual CefBase {
 public:
  // A download is about to start. Call `callback` (now or later) to let it
  // go on; without that the download is dropped.
  virtual void OnBeforeDownload(CefRefPtr<CefBrowser> browser,
                                CefRefPtr<CefDownloadItem> download_item,
                                const CefString& suggested_name,
                                CefRefPtr<CefBeforeDownloadCallback> callback) = 0;
  // The download progressed, ended or failed.
  virtual void OnDownloadUpdated(CefRefPtr<CefBrowser> /*browser*/,
                                 CefRefPtr<CefDownloadItem> /*download_item*/,
                                 CefRefPtr<CefDownloadItemCallback> /*callback*/) {}
};

#endif  // CEF_INCLUDE_CEF_DOWNLOAD_HANDLER_H_
