// CefLifeSpanHandler: creation, popups and closing of browsers. Called on
// the UI thread.
#ifndef CEF_INCLUDE_CEF_LIFE_SPAN_HANDLER_H_
#define CEF_INCLUDE_CEF_LIFE_SPAN_HANDLER_H_

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_frame.h"

class CefClient;

typedef cef_window_open_disposition_t WindowOpenDisposition;

class CefLifeSpanHandler : public virtual CefBase {
 public:
  // A page asks for a new window. Return true to refuse it; otherwise the
  // handler may adjust the window, client and settings of the new browser.
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                             const CefString& /*target_url*/,
                             const CefString& /*target_frame_name*/,
                             WindowOpenDisposition /*target_disposition*/,
                             bool /*user_gesture*/, const CefPopupFeatures& /*popupFeatures*/,
                             CefWindowInfo& /*windowInfo*/, CefRefPtr<CefClient>& /*client*/,
                             CefBrowserSettings& /*settings*/, bool* /*no_javascript_access*/) {
    return false;
  }
  // The browser exists; the first call for it.
  virtual void OnAfterCreated(CefRefPtr<CefBrowser> /*browser*/) {}
  // The browser is about to close. Return true to keep it open for now (the
  // embedder closes it later); false lets the engine close it.
  virtual bool DoClose(CefRefPtr<CefBrowser> /*browser*/) { return false; }
  // The last call for the browser; release every reference to it here.
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> /*browser*/) {}
};

#endif  // CEF_INCLUDE_CEF_LIFE_SPAN_HANDLER_H_
