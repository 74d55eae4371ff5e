// Observer of one published element; each family adds one callback per
// attribute after these two.
#ifndef HOX_CLIENT_HOX_ELEMENT_LISTENER_H_
#define HOX_CLIENT_HOX_ELEMENT_LISTENER_H_

#include <string>

namespace hox {

class HoxElementListener {
 public:
  virtual ~HoxElementListener() = default;

  // After the attribute callbacks of one message. WebSocket thread.
  virtual void OnAfterDataUpdated(const std::string& uri) { (void)uri; }
  // Before the attribute callbacks of one message. WebSocket thread.
  virtual void OnBeforeDataUpdated(const std::string& uri) { (void)uri; }
};

}  // namespace hox

#endif  // HOX_CLIENT_HOX_ELEMENT_LISTENER_H_
