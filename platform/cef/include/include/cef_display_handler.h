// CefDisplayHandler: page display events. Called on the UI thread.
#ifndef CEF_INCLUDE_CEF_DISPLAY_HANDLER_H_
#define CEF_INCLUDE_CEF_DISPLAY_HANDLER_H_

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_frame.h"

class CefDisplayHandler : public virtual CefBase {
 public:
  // The address of `frame` changed.
  virtual void OnAddressChange(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                               const CefString& /*url*/) {}
  // The page title changed (the address when the page has none).
  virtual void OnTitleChange(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*title*/) {}
  // The page wants to show a status text.
  virtual void OnStatusMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*value*/) {}
  // A console message of the page; true keeps the engine from writing it to
  // standard error itself.
  virtual bool OnConsoleMessage(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*message*/,
                                const CefString& /*source*/, int /*line*/) {
    return false;
  }
  // The page's scroll position or sizes changed.
  virtual void NotifyScrollOffset(CefRefPtr<CefBrowser> /*browser*/, CefScrollOffset /*offset*/) {}
};

#endif  // CEF_INCLUDE_CEF_DISPLAY_HANDLER_H_
