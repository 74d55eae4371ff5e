// Turns a published rendering surface into RenderingSurfaceElementListener
// calls.
#ifndef HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_listener.h"
#include "hox/client/element_message_handler.h"

namespace hox {

class RenderingSurfaceElementMessageHandler : public ElementMessageHandler {
 public:
  RenderingSurfaceElementMessageHandler() : listener_(nullptr) {}

  // Reports the geometry of an element that has a "uri". Geometry values
  // must be JSON integers and the pixel density a number, otherwise they are
  // logged and skipped; a null "display" or "internalIdentifier", or an
  // integer outside the int range, throws the JSON library's exception.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  RenderingSurfaceElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_DISPLAYMANAGEMENT_RENDERING_SURFACES_RENDERING_SURFACE_ELEMENT_MESSAGE_HANDLER_H_
