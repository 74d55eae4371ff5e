// The on-screen keyboard handler of one browser instance: when a page
// focuses an editable field it creates a speller element on
// "/browser/spellers" for the head unit's keyboard, follows it until the
// user confirms or cancels, and answers the engine with the entered text.
//
// Threads: the engine calls OnOpenFEPUI, OnOpenSelectionFEPUI and
// OnCloseFEPUI on its UI thread; answers reach the engine there too, 100 ms
// after the final state arrived. The speller subscription and the wait
// threads run as SpellerClientManager says.
#ifndef HOX_CLIENT_BROWSER_SPELLER_HOX_FEPUIHANDLER_IMPL_H_
#define HOX_CLIENT_BROWSER_SPELLER_HOX_FEPUIHANDLER_IMPL_H_

#include <string>
#include <vector>

#include "hox/client/browser/speller/speller_client_manager.h"
#include "include/cef_fepui_handler.h"

namespace hox {

class HoxFEPUIHandler : public CefFEPUIHandler, public SpellerClientManager {
 public:
  // Delay between the final state and the engine's answer.
  static const int kAnswerDelayMs = 100;

  // A handler for the instance `instanceUri`, talking to the browser service
  // on 49585 (or "BROWSER_SERVICE_PORT").
  explicit HoxFEPUIHandler(const std::string& instanceUri);

  // Creates and follows a speller for the field; true when the host will
  // answer through `callback`. A request still pending is ended first: its
  // callback is released unanswered and its element deleted.
  bool OnOpenFEPUI(CefRefPtr<CefBrowser> browser, cef_fep_ui_type_t type, const CefString& value,
                   CefRefPtr<CefDictionaryValue> attributes,
                   CefRefPtr<CefFEPUICallback> callback) override;
  // Selection lists are not handled: false.
  bool OnOpenSelectionFEPUI(CefRefPtr<CefBrowser> browser,
                            const std::vector<CefSelectionFEPUIItem>& items, bool multiple,
                            bool is_list_box,
                            CefRefPtr<CefSelectionFEPUICallback> callback) override;
  // The field lost the focus: the request ends ("aborted") without an
  // answer.
  void OnCloseFEPUI(CefRefPtr<CefBrowser> browser) override;

  void WaitSpellerUpdateAndProcessThread() override;

  // The speller type for the engine's input type; `element_type` is the
  // field's "type" attribute (read for plain text fields).
  static std::string SpellerType(cef_fep_ui_type_t type, const std::string& element_type);

 protected:
  void OnRequestFinished(bool positive, const std::string& value, bool secret) override;
  const char* WaitLogName() const override;

  // Stops the wait threads before the callback goes. Deleted by the last
  // Release.
  ~HoxFEPUIHandler() override;

 private:

  // The pending request's callback; guarded by mutex_ (the UI thread sets
  // it, the update wait answers it).
  CefRefPtr<CefFEPUICallback> callback_;
  const std::string instance_uri_;

  IMPLEMENT_REFCOUNTING(HoxFEPUIHandler);
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_SPELLER_HOX_FEPUIHANDLER_IMPL_H_
