// Observer of one resettable of the factory-reset controller.
#ifndef HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_ELEMENT_LISTENER_H_
#define HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

// Callbacks take the element URI first and run on the WebSocket thread.
class ResettableElementListener : public HoxElementListener {
 public:
  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  virtual void OnCategoryChange(const std::string& uri,
                                const std::string& category) = 0;
  virtual void OnIsFactoryDefaultChange(const std::string& uri,
                                        bool is_factory_default) {
    (void)uri;
    (void)is_factory_default;
  }
  // URI of the component's own reset element.
  virtual void OnResettableClientsResetsUriChange(
      const std::string& uri, const std::string& resets_uri) = 0;
  virtual void OnStateChange(const std::string& uri, const std::string& state) {
    (void)uri;
    (void)state;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_FACTORYRESETCONTROLLER_RESETTABLE_RESETTABLE_ELEMENT_LISTENER_H_
