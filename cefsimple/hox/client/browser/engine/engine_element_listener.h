// Observer of one engine element of "/browser/engines".
#ifndef HOX_CLIENT_BROWSER_ENGINE_ENGINE_ELEMENT_LISTENER_H_
#define HOX_CLIENT_BROWSER_ENGINE_ENGINE_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

// Every callback runs on the WebSocket thread and does nothing by default.
class EngineElementListener : public HoxElementListener {
 public:
  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  virtual void OnAcceptLanguagesChange(const std::string& uri,
                                       const std::string& accept_languages) {
    (void)uri;
    (void)accept_languages;
  }
  // Reported on every message; 0 when the element carries no "cacheUsed".
  virtual void OnCacheUsedChange(const std::string& uri, int cache_used) {
    (void)uri;
    (void)cache_used;
  }
  // The "uri" of the referenced reset element.
  virtual void OnResetUriChange(const std::string& uri,
                                const std::string& reset_uri) {
    (void)uri;
    (void)reset_uri;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_ENGINE_ENGINE_ELEMENT_LISTENER_H_
