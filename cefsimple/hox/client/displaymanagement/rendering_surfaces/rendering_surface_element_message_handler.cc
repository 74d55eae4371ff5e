#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_element_message_handler.h"

#include <string>

#include "hox/client/displaymanagement/rendering_surfaces/rendering_surface_client.h"
#include "hox/client/hox_log.h"

namespace hox {

namespace {

using TextCallback = void (RenderingSurfaceElementListener::*)(
    const std::string&, const std::string&);
using NumberCallback =
    void (RenderingSurfaceElementListener::*)(const std::string&, int);

enum class Kind { kNumber, kText, kInteger };

struct Attribute {
  const char* name;
  Kind kind;
  TextCallback text_callback;
  NumberCallback number_callback;
};

const Attribute kAttributes[] = {
    {RenderingSurfaceClient::kDesiredPixelDensity, Kind::kNumber, nullptr,
     &RenderingSurfaceElementListener::OnDesiredPixelDensityChange},
    {RenderingSurfaceClient::kDisplay, Kind::kText,
     &RenderingSurfaceElementListener::OnDisplayChange, nullptr},
    {RenderingSurfaceClient::kHeight, Kind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnHeightChange},
    {RenderingSurfaceClient::kInternalIdentifier, Kind::kText,
     &RenderingSurfaceElementListener::OnInternalIdentifierChange, nullptr},
    {RenderingSurfaceClient::kTopLeftX, Kind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnTopLeftXChange},
    {RenderingSurfaceClient::kTopLeftY, Kind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnTopLeftYChange},
    {RenderingSurfaceClient::kWidth, Kind::kInteger, nullptr,
     &RenderingSurfaceElementListener::OnWidthChange},
};

}  // namespace

void RenderingSurfaceElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  for (const Attribute& attribute : kAttributes) {
    if (!data->has(attribute.name))
      continue;
    const Poco::Dynamic::Var value = data->get(attribute.name);
    if (attribute.kind == Kind::kText) {
      const std::string text = value.convert<std::string>();
      if (listener_)
        (listener_->*attribute.text_callback)(uri, text);
      continue;
    }
    if (attribute.kind == Kind::kInteger && !value.isInteger()) {
      LOG(ERROR) << "OnElementData" << " " << attribute.name
                 << " is not integer type";
      continue;
    }
    if (attribute.kind == Kind::kNumber && !value.isNumeric()) {
      LOG(ERROR) << "OnElementData" << " " << attribute.name
                 << " is not number type";
      continue;
    }
    const int number = value.convert<int>();
    if (listener_)
      (listener_->*attribute.number_callback)(uri, number);
  }
}

}  // namespace hox
