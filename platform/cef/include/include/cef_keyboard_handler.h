// CefKeyboardHandler: key events before and after the page sees them.
// Called on the UI thread.
#ifndef CEF_INCLUDE_CEF_KEYBOARD_HANDLER_H_
#define CEF_INCLUDE_CEF_KEYBOARD_HANDLER_H_

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/internal/cef_types_wrappers.h"

class CefKeyboardHandler : public virtual CefBase {
 public:
  // Before the page: true when the handler consumed the event. Set
  // `*is_keyboard_shortcut` when the event is a shortcut the handler wants
  // to see again in OnKeyEvent if the page does not consume it.
  virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser> /*browser*/, const CefKeyEvent& /*event*/,
                             CefEventHandle /*os_event*/, bool* /*is_keyboard_shortcut*/) {
    return false;
  }
  // After the page did not consume the event: true when the handler did.
  virtual bool OnKeyEvent(CefRefPtr<CefBrowser> /*browser*/, const CefKeyEvent& /*event*/,
                          CefEventHandle /*os_event*/) {
    return false;
  }
};

#endif  // CEF_INCLUDE_CEF_KEYBOARD_HANDLER_H_
