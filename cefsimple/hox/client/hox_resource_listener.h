// Observer of the list of elements of one resource.
#ifndef HOX_CLIENT_HOX_RESOURCE_LISTENER_H_
#define HOX_CLIENT_HOX_RESOURCE_LISTENER_H_

#include <string>

namespace hox {

class HoxResourceListener {
 public:
  virtual ~HoxResourceListener() = default;

  // An element URI appeared in the published list. WebSocket thread.
  virtual void OnNewElement(const std::string& uri) { (void)uri; }
  // An element URI left the published list. WebSocket thread.
  virtual void OnElementDeleted(const std::string& uri) { (void)uri; }
};

}  // namespace hox

#endif  // HOX_CLIENT_HOX_RESOURCE_LISTENER_H_
