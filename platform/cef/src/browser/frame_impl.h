// FrameImpl: one frame of a BrowserImpl: its address, document and the
// scripts run in it.
#ifndef CEF_SRC_BROWSER_FRAME_IMPL_H_
#define CEF_SRC_BROWSER_FRAME_IMPL_H_

#include <mutex>
#include <string>
#include <vector>

#include "include/cef_frame.h"
#include "include/test/cef_engine_script.h"

class BrowserImpl;

class FrameImpl : public CefFrame {
 public:
  // A frame of `browser` (which must outlive the frame's attachment; see
  // Detach). `parent` is null for the main frame.
  FrameImpl(BrowserImpl* browser, int64 identifier, const std::string& name,
            CefRefPtr<FrameImpl> parent);

  bool IsValid() override;
  void LoadURL(const CefString& url) override;
  void LoadString(const CefString& string_val, const CefString& url) override;
  void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                         int start_line) override;
  bool IsMain() override;
  bool IsFocused() override;
  CefString GetName() override;
  int64 GetIdentifier() override;
  CefRefPtr<CefFrame> GetParent() override;
  CefString GetURL() override;
  CefRefPtr<CefBrowser> GetBrowser() override;

  // Engine side. Sets the address and document (a committed load or a
  // LoadString).
  void SetContent(const std::string& url, const std::string& document);
  std::string Document();
  std::vector<cef_engine_script::ExecutedScript> Scripts();
  // Cuts the frame off its browser: it becomes invalid and loads nothing.
  // Called by the browser, while it is still alive, when the frame goes.
  void Detach();

 private:
  const int64 identifier_;
  const std::string name_;
  const CefRefPtr<FrameImpl> parent_;

  // Guards the members below.
  std::mutex mutex_;
  BrowserImpl* browser_;  // null once detached
  std::string url_;
  std::string document_;
  std::vector<cef_engine_script::ExecutedScript> scripts_;

  IMPLEMENT_REFCOUNTING(FrameImpl);
};

#endif  // CEF_SRC_BROWSER_FRAME_IMPL_H_
