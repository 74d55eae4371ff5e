/*
 * Maps the attributes of a published rendering surface to listener callbacks through a constant
 * table. OnElementData hands the table to ReadElementAttributes, which walks it in order and skips
 * attributes the element lacks. Each entry fills the callback slot its kind uses, text or number,
 * and leaves the other null, so changing a kind may mean moving the callback too.
 */
#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_message_handler.h"

#include <string>

#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"
#include "hox/client/element_attributes.h"

namespace hox {

namespace {

// The attributes in the order they are reported.
const ElementAttribute<RenderingSurfaceElementListener> kRenderingSurfaceAttributes[] = {
    {RenderingSurfaceClient::kDesiredPixelDensity, AttributeKind::kNumeric,
     nullptr, &RenderingSurfaceElementListener::OnDesiredPixelDensityChange},
    {RenderingSurfaceClient::kDisplay, AttributeKind::kText,
     &RenderingSurfaceElementListener::OnDisplayChange, nullptr},
    {RenderingSurfaceClient::kHeight, AttributeKind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnHeightChange},
    {RenderingSurfaceClient::kInternalIdentifier, AttributeKind::kText,
     &RenderingSurfaceElementListener::OnInternalIdentifierChange, nullptr},
    {RenderingSurfaceClient::kTopLeftX, AttributeKind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnTopLeftXChange},
    {RenderingSurfaceClient::kTopLeftY, AttributeKind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnTopLeftYChange},
    {RenderingSurfaceClient::kWidth, AttributeKind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnWidthChange},
};

}  // namespace

void RenderingSurfaceElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  // The array's length is deduced. An element with just "uri" and "width" 1560 leads to one call,
  // OnWidthChange(uri, 1560).
  ReadElementAttributes(data, kRenderingSurfaceAttributes, listener_);
}

}  // namespace hox
