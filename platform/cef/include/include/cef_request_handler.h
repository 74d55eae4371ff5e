// CefRequestHandler: resource requests, cookies and the render process.
// Each member names the thread it is called on.
#ifndef CEF_INCLUDE_CEF_REQUEST_HANDLER_H_
#define CEF_INCLUDE_CEF_REQUEST_HANDLER_H_

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_frame.h"
#include "include/cef_request.h"
#include "include/cef_response.h"
#include "include/internal/cef_types_wrappers.h"

// Lets a handler that answered RV_CONTINUE_ASYNC decide later.
class CefRequestCallback : public virtual CefBase {
 public:
  // Sends the request (`allow`) or cancels it.
  virtual void Continue(bool allow) = 0;
  virtual void Cancel() = 0;
};

class CefRequestHandler : public virtual CefBase {
 public:
  typedef cef_return_value_t ReturnValue;
  typedef cef_termination_status_t TerminationStatus;
  typedef cef_urlrequest_status_t URLRequestStatus;

  // A request is about to be sent; the handler may change it. RV_CONTINUE
  // sends it, RV_CANCEL cancels it, RV_CONTINUE_ASYNC waits for `callback`.
  // Called on the engine's request thread.
  virtual ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser> /*browser*/,
                                           CefRefPtr<CefFrame> /*frame*/,
                                           CefRefPtr<CefRequest> /*request*/,
                                           CefRefPtr<CefRequestCallback> /*callback*/) {
    return RV_CONTINUE;
  }
  // A request has ended; `received_content_length` bytes of body arrived.
  // Called on the engine's request thread.
  virtual void OnResourceLoadComplete(CefRefPtr<CefBrowser> /*browser*/,
                                      CefRefPtr<CefFrame> /*frame*/,
                                      CefRefPtr<CefRequest> /*request*/,
                                      CefRefPtr<CefResponse> /*response*/,
                                      URLRequestStatus /*status*/,
                                      int64 /*received_content_length*/) {}
  // Whether `cookie`, set by a response, may be stored. Called on the
  // engine's request thread.
  virtual bool CanSetCookie(const CefCookie& /*cookie*/) { return true; }
  // The browser's render process ended. Called on the UI thread.
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser> /*browser*/,
                                         TerminationStatus /*status*/) {}
};

#endif  // CEF_INCLUDE_CEF_REQUEST_HANDLER_H_
