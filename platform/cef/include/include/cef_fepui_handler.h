// CefFEPUIHandler: the on-screen keyboard (front-end processor UI) that the
// embedder shows for editable fields and selection lists. Called on the UI
// thread; the callbacks may be answered later from any thread.
#ifndef CEF_INCLUDE_CEF_FEPUI_HANDLER_H_
#define CEF_INCLUDE_CEF_FEPUI_HANDLER_H_

#include <vector>

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_values.h"
#include "include/internal/cef_types_wrappers.h"

// Answers OnOpenFEPUI.
class CefFEPUICallback : public virtual CefBase {
 public:
  // `success` true puts `value` into the field; false leaves it unchanged.
  // Only the first call counts.
  virtual void Continue(bool success, const CefString& value) = 0;
};

// Answers OnOpenSelectionFEPUI.
class CefSelectionFEPUICallback : public virtual CefBase {
 public:
  // The indexes of the chosen items.
  virtual void Continue(const std::vector<int>& selected_indices) = 0;
  // Closes the list without a choice.
  virtual void Cancel() = 0;
};

class CefFEPUIHandler : public virtual CefBase {
 public:
  // An editable field of kind `type` got the focus; `value` is its text and
  // `attributes` its element attributes (names to strings). True when the
  // handler will answer through `callback`.
  virtual bool OnOpenFEPUI(CefRefPtr<CefBrowser> /*browser*/, cef_fep_ui_type_t /*type*/,
                           const CefString& /*value*/,
                           CefRefPtr<CefDictionaryValue> /*attributes*/,
                           CefRefPtr<CefFEPUICallback> /*callback*/) {
    return false;
  }
  // A selection list opened (`multiple`: several items may be chosen;
  // `is_list_box`: shown as a list rather than a pop-up). True when the
  // handler will answer through `callback`.
  virtual bool OnOpenSelectionFEPUI(CefRefPtr<CefBrowser> /*browser*/,
                                    const std::vector<CefSelectionFEPUIItem>& /*items*/,
                                    bool /*multiple*/, bool /*is_list_box*/,
                                    CefRefPtr<CefSelectionFEPUICallback> /*callback*/) {
    return false;
  }
  // The field lost the focus; a pending request is void.
  virtual void OnCloseFEPUI(CefRefPtr<CefBrowser> /*browser*/) {}
};

#endif  // CEF_INCLUDE_CEF_FEPUI_HANDLER_H_
