// RequestImpl: CefRequest with a lock, as handlers may read and change it
// on another thread than the one that made it.
#ifndef CEF_SRC_BROWSER_REQUEST_IMPL_H_
#define CEF_SRC_BROWSER_REQUEST_IMPL_H_

#include <mutex>

#include "include/cef_request.h"

class RequestImpl : public CefRequest {
 public:
  // A writable "GET" request with id `identifier`.
  explicit RequestImpl(uint64 identifier);

  bool IsReadOnly() override;
  CefString GetURL() override;
  void SetURL(const CefString& url) override;
  CefString GetMethod() override;
  void SetMethod(const CefString& method) override;
  void GetHeaderMap(HeaderMap& headerMap) override;
  void SetHeaderMap(const HeaderMap& headerMap) override;
  uint64 GetIdentifier() override;

  // Refuses later changes (once the request is on its way).
  void SetReadOnly();

 private:
  const uint64 identifier_;
  // Guards the members below.
  std::mutex mutex_;
  bool read_only_ = false;
  CefString url_;
  CefString method_;
  HeaderMap headers_;

  IMPLEMENT_REFCOUNTING(RequestImpl);
};

#endif  // CEF_SRC_BROWSER_REQUEST_IMPL_H_
