// CefFrame: one frame of a browser (the main frame or an embedded one).
// Loading calls return at once; the load runs on the UI thread and is
// reported to the client's load and display handlers.
#ifndef CEF_INCLUDE_CEF_FRAME_H_
#define CEF_INCLUDE_CEF_FRAME_H_

#include "include/cef_base.h"

class CefBrowser;

class CefFrame : public virtual CefBase {
 public:
  // Whether the frame still belongs to a live browser.
  virtual bool IsValid() = 0;
  // Navigates the frame to `url`.
  virtual void LoadURL(const CefString& url) = 0;
  // Shows `string_val` as the frame's document under the address `url`,
  // without fetching anything and without load callbacks.
  virtual void LoadString(const CefString& string_val, const CefString& url) = 0;
  // Runs `code` in the frame's document; `script_url` and `start_line` name
  // its origin in error reports.
  virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                 int start_line) = 0;
  // Whether this is the main frame.
  virtual bool IsMain() = 0;
  // Whether this frame holds the focus.
  virtual bool IsFocused() = 0;
  // The frame's name (the main frame's is empty).
  virtual CefString GetName() = 0;
  // The process-wide unique id of the frame.
  virtual int64 GetIdentifier() = 0;
  // The parent frame, or null for the main frame.
  virtual CefRefPtr<CefFrame> GetParent() = 0;
  // The address of the frame's document.
  virtual CefString GetURL() = 0;
  // The browser the frame belongs to (null once it has closed).
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
};

#endif  // CEF_INCLUDE_CEF_FRAME_H_
