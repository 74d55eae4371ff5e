// Observer of one reset element of "/FactoryReset/resets".
#ifndef HOX_CLIENT_FACTORYRESET_RESET_RESET_ELEMENT_LISTENER_H_
#define HOX_CLIENT_FACTORYRESET_RESET_RESET_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

// Every callback takes the element URI first, runs on the WebSocket thread
// and does nothing by default.
class ResetElementListener : public HoxElementListener {
 public:
  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  virtual void OnCategoryChange(const std::string& uri,
                                const std::string& category) {
    (void)uri;
    (void)category;
  }
  virtual void OnIsFactoryDefaultChange(const std::string& uri,
                                        bool is_factory_default) {
    (void)uri;
    (void)is_factory_default;
  }
  virtual void OnLastResetChange(const std::string& uri,
                                 const std::string& last_reset) {
    (void)uri;
    (void)last_reset;
  }
  virtual void OnRestrictionReasonChange(const std::string& uri,
                                         const std::string& reason) {
    (void)uri;
    (void)reason;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_FACTORYRESET_RESET_RESET_ELEMENT_LISTENER_H_
