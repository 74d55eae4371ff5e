// ResponseImpl: CefResponse filled by the page fetcher.
#ifndef CEF_SRC_BROWSER_RESPONSE_IMPL_H_
#define CEF_SRC_BROWSER_RESPONSE_IMPL_H_

#include <mutex>

#include "include/cef_response.h"

class ResponseImpl : public CefResponse {
 public:
  ResponseImpl() = default;

  bool IsReadOnly() override;
  int GetStatus() override;
  void SetStatus(int status) override;
  CefString GetStatusText() override;
  void SetStatusText(const CefString& statusText) override;
  CefString GetMimeType() override;
  void SetMimeType(const CefString& mimeType) override;
  CefString GetHeader(const CefString& name) override;
  void GetHeaderMap(HeaderMap& headerMap) override;
  void SetHeaderMap(const HeaderMap& headerMap) override;

  // Refuses later changes (once the response is handed to handlers).
  void SetReadOnly();

 private:
  // Guards the members below.
  std::mutex mutex_;
  bool read_only_ = false;
  int status_ = 0;
  CefString status_text_;
  CefString mime_type_;
  HeaderMap headers_;

  IMPLEMENT_REFCOUNTING(ResponseImpl);
};

#endif  // CEF_SRC_BROWSER_RESPONSE_IMPL_H_
