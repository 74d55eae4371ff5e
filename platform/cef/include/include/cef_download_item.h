// CefDownloadItem: the state of one download, as the download handler sees
// it during one call.
#ifndef CEF_INCLUDE_CEF_DOWNLOAD_ITEM_H_
#define CEF_INCLUDE_CEF_DOWNLOAD_ITEM_H_

#include "include/cef_base.h"

class CefDownloadItem : public virtual CefBase {
 public:
  // False once the download has been given up (it failed).
  virtual bool IsValid() = 0;
  virtual bool IsInProgress() = 0;
  virtual bool IsComplete() = 0;
  virtual bool IsCanceled() = 0;
  // Bytes per second, roughly.
  virtual int64 GetCurrentSpeed() = 0;
  // 0 to 100, or -1 when the total size is unknown.
  virtual int GetPercentComplete() = 0;
  // The size announced by the server, or -1.
  virtual int64 GetTotalBytes() = 0;
  virtual int64 GetReceivedBytes() = 0;
  // The file the download is written to (empty until it is chosen).
  virtual CefString GetFullPath() = 0;
  // The process-wide unique id of the download.
  virtual uint32 GetId() = 0;
  virtual CefString GetURL() = 0;
  // The name the server suggested, or one made from the address.
  virtual CefString GetSuggestedFileName() = 0;
  virtual CefString GetMimeType() = 0;
};

#endif  // CEF_INCLUDE_CEF_DOWNLOAD_ITEM_H_
