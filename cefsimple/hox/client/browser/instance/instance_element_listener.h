// Observer of one browser instance element of "/browser/instances".
#ifndef HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_ELEMENT_LISTENER_H_
#define HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_ELEMENT_LISTENER_H_

#include <string>

#include "hox/client/hox_element_listener.h"

namespace hox {

// One callback per attribute, in the attributes' alphabetical order; each
// takes the element URI first, runs on the WebSocket thread and does nothing
// by default. Reference attributes pass the referenced element's "uri".
class InstanceElementListener : public HoxElementListener {
 public:
  InstanceElementListener() = default;

  void OnAfterDataUpdated(const std::string& uri) override { (void)uri; }
  void OnBeforeDataUpdated(const std::string& uri) override { (void)uri; }
  virtual void OnAudioInformationUriChange(const std::string& uri,
                                           const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnBrowserStateChange(const std::string& uri,
                                    const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnEngineUriChange(const std::string& uri,
                                 const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnInputTargetUriChange(const std::string& uri,
                                      const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnInstanceStateChange(const std::string& uri,
                                     const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnNameChange(const std::string& uri, const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnPageContentHeightChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnPageContentWidthChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnPageTitleChange(const std::string& uri,
                                 const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnRenderingSurfaceUriChange(const std::string& uri,
                                           const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnScrollPositionXChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnScrollPositionYChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnServiceChange(const std::string& uri,
                               const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnUrlChange(const std::string& uri, const std::string& value) {
    (void)uri;
    (void)value;
  }
  virtual void OnViewportHeightChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
  virtual void OnViewportWidthChange(const std::string& uri, int value) {
    (void)uri;
    (void)value;
  }
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_INSTANCE_INSTANCE_ELEMENT_LISTENER_H_
