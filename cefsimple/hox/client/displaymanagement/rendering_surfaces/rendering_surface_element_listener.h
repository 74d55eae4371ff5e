// Observer of one rendering surface of the display management.
#ifndef HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_ELEMENT_LISTENER_H_
#define HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

// Every callback takes the element URI first, runs on the WebSocket thread
// and does nothing by default.
class RenderingSurfaceElementListener : public HoxElementListener {
 public:
  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  virtual void OnDesiredPixelDensityChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnDisplayChange(const std::string& uri,
                               const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnHeightChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnInternalIdentifierChange(const std::string& uri,
                                          const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnTopLeftXChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnTopLeftYChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnWidthChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_ELEMENT_LISTENER_H_
