// hox::HoxBrowserDelegate: how the owner of a browser instance (the browser
// process's start-up) drives the web-engine client of that instance.
#ifndef CEFSIMPLE_HOX_BROWSER_DELEGATE_H_
#define CEFSIMPLE_HOX_BROWSER_DELEGATE_H_

#include <string>

#include "browser_listener.h"
#include "include/internal/cef_types_wrappers.h"

namespace hox {

class HoxBrowserDelegate {
 public:
  virtual ~HoxBrowserDelegate() {}

  // Creates the web-engine browser for `url`, shown on display surface
  // `displayable_id` at `width` x `height`. Call once.
  virtual void Init(const std::string& url, int displayable_id, int width, int height) = 0;
  // Makes `language` (a locale name such as "de_DE") the page language.
  virtual void ChangeAcceptLanguage(const std::string& language) = 0;
  // Clears the browser's HTTP cache.
  virtual void DeleteBrowserCache() = 0;
  // Clears the pages' local storage and databases.
  virtual void DeleteBrowserStorage() = 0;
  // Shows or hides the browser's view.
  virtual void SetVisible(bool visible) = 0;
  // Cuts a transparent hole into the view, for video shown beneath it.
  virtual void SetTransparencyHole(int x, int y, int width, int height) = 0;
  // Removes the hole again.
  virtual void RemoveTransparencyHole() = 0;
  // Suspends the page's work while the instance is not in use, or resumes it.
  virtual void SetSuspended(bool suspended) = 0;
  // Places the view; the size is `width` x `height`.
  virtual void SetViewport(int x, int y, int width, int height) = 0;
  // Loads `url` into the main frame.
  virtual void LoadUrl(const std::string& url) = 0;
  // Hands one touch event of `type` ("touchstart", "touchmove", "touchend",
  // "touchcancel") to the page.
  virtual void OnTouchEvent(const CefStructBase<CefTouchEventTraits>& event,
                            const std::string& type) = 0;
  // Registers `listener` for the browser's state; the caller keeps it alive
  // while it is registered.
  virtual void AddBrowserListener(BrowserListener* listener) = 0;
  // Removes one registration of `listener`.
  virtual void RemoveBrowserListener(BrowserListener* listener) = 0;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_BROWSER_DELEGATE_H_
