// hox::BrowserListener: what the owner of a browser instance learns about
// its browser. Called on the web engine's UI thread; every call names the
// instance first.
#ifndef CEFSIMPLE_BROWSER_LISTENER_H_
#define CEFSIMPLE_BROWSER_LISTENER_H_

#include <string>

namespace hox {

class BrowserListener {
 public:
  virtual ~BrowserListener() {}

  // The browser state changed: "idle", "loading", "complete", "notFound" or
  // "suspended".
  virtual void OnBrowserStateChanged(const std::string& instance_uri,
                                     const std::string& state) = 0;
  // The view's height changed (pixels).
  virtual void OnViewportHeightChanged(const std::string& instance_uri, int height) = 0;
  // The view's width changed (pixels).
  virtual void OnViewportWidthChanged(const std::string& instance_uri, int width) {
    (void)instance_uri;
    (void)width;
  }
  // The page title changed.
  virtual void OnPageTitleChanged(const std::string& instance_uri, const std::string& title) {
    (void)instance_uri;
    (void)title;
  }
  // The browser has closed.
  virtual void OnBrowserClosed(const std::string& instance_uri) { (void)instance_uri; }
};

}  // namespace hox

#endif  // CEFSIMPLE_BROWSER_LISTENER_H_
