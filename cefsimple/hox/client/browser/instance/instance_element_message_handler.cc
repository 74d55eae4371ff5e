#include "hox/client/browser/instance/instance_element_message_handler.h"

#include <string>

#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/hox_log.h"

namespace hox {

namespace {

using TextCallback = void (InstanceElementListener::*)(const std::string&,
                                                        const std::string&);
using NumberCallback = void (InstanceElementListener::*)(const std::string&,
                                                          int);

enum class Kind { kText, kReference, kNumber, kIntegerOnly };

struct Attribute {
  const char* name;
  Kind kind;
  TextCallback text_callback;
  NumberCallback number_callback;
};

// The attributes in the order they are reported.
const Attribute kAttributes[] = {
    {InstanceClient::kAudioInformation, Kind::kReference,
     &InstanceElementListener::OnAudioInformationUriChange, nullptr},
    {InstanceClient::kBrowserState, Kind::kText,
     &InstanceElementListener::OnBrowserStateChange, nullptr},
    {InstanceClient::kEngine, Kind::kReference,
     &InstanceElementListener::OnEngineUriChange, nullptr},
    {InstanceClient::kInputTarget, Kind::kReference,
     &InstanceElementListener::OnInputTargetUriChange, nullptr},
    {InstanceClient::kInstanceState, Kind::kText,
     &InstanceElementListener::OnInstanceStateChange, nullptr},
    {"name", Kind::kText, &InstanceElementListener::OnNameChange, nullptr},
    {InstanceClient::kPageContentHeight, Kind::kNumber, nullptr,
     &InstanceElementListener::OnPageContentHeightChange},
    {InstanceClient::kPageContentWidth, Kind::kNumber, nullptr,
     &InstanceElementListener::OnPageContentWidthChange},
    {InstanceClient::kPageTitle, Kind::kText,
     &InstanceElementListener::OnPageTitleChange, nullptr},
    {InstanceClient::kRenderingSurface, Kind::kReference,
     &InstanceElementListener::OnRenderingSurfaceUriChange, nullptr},
    {InstanceClient::kScrollPositionX, Kind::kNumber, nullptr,
     &InstanceElementListener::OnScrollPositionXChange},
    {InstanceClient::kScrollPositionY, Kind::kNumber, nullptr,
     &InstanceElementListener::OnScrollPositionYChange},
    {InstanceClient::kService, Kind::kText,
     &InstanceElementListener::OnServiceChange, nullptr},
    {InstanceClient::kUrl, Kind::kText, &InstanceElementListener::OnUrlChange,
     nullptr},
    {InstanceClient::kViewportHeight, Kind::kIntegerOnly, nullptr,
     &InstanceElementListener::OnViewportHeightChange},
    {InstanceClient::kViewportWidth, Kind::kIntegerOnly, nullptr,
     &InstanceElementListener::OnViewportWidthChange},
};

}  // namespace

void InstanceElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  for (const Attribute& attribute : kAttributes) {
    if (!data->has(attribute.name))
      continue;
    const Poco::Dynamic::Var value = data->get(attribute.name);
    switch (attribute.kind) {
      case Kind::kText: {
        const std::string text = value.convert<std::string>();
        if (listener_)
          (listener_->*attribute.text_callback)(uri, text);
        break;
      }
      case Kind::kReference: {
        Poco::JSON::Object::Ptr reference =
            value.extract<Poco::JSON::Object::Ptr>();
        const std::string reference_uri =
            reference->get("uri").convert<std::string>();
        if (listener_)
          (listener_->*attribute.text_callback)(uri, reference_uri);
        break;
      }
      case Kind::kIntegerOnly:
        if (!value.isInteger()) {
          LOG(ERROR) << "OnElementData" << " " << attribute.name
                     << " is not integer type";
          break;
        }
        [[fallthrough]];
      case Kind::kNumber: {
        const int number = value.convert<int>();
        if (listener_)
          (listener_->*attribute.number_callback)(uri, number);
        break;
      }
    }
  }
}

}  // namespace hox
