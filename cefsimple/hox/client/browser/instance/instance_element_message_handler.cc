#include "hox/client/browser/instance/instance_element_message_handler.h"

#include <string>

#include "hox/client/browser/instance/instance_client.h"
#include "hox/client/element_attributes.h"

namespace hox {

namespace {

// The attributes in the order they are reported.
const ElementAttribute<InstanceElementListener> kInstanceAttributes[] = {
    {InstanceClient::kAudioInformation, AttributeKind::kReference,
     &InstanceElementListener::OnAudioInformationUriChange, nullptr},
    {InstanceClient::kBrowserState, AttributeKind::kText,
     &InstanceElementListener::OnBrowserStateChange, nullptr},
    {InstanceClient::kEngine, AttributeKind::kReference,
     &InstanceElementListener::OnEngineUriChange, nullptr},
    {InstanceClient::kInputTarget, AttributeKind::kReference,
     &InstanceElementListener::OnInputTargetUriChange, nullptr},
    {InstanceClient::kInstanceState, AttributeKind::kText,
     &InstanceElementListener::OnInstanceStateChange, nullptr},
    {"name", AttributeKind::kText, &InstanceElementListener::OnNameChange,
     nullptr},
    {InstanceClient::kPageContentHeight, AttributeKind::kNumber, nullptr,
     &InstanceElementListener::OnPageContentHeightChange},
    {InstanceClient::kPageContentWidth, AttributeKind::kNumber, nullptr,
     &InstanceElementListener::OnPageContentWidthChange},
    {InstanceClient::kPageTitle, AttributeKind::kText,
     &InstanceElementListener::OnPageTitleChange, nullptr},
    {InstanceClient::kRenderingSurface, AttributeKind::kReference,
     &InstanceElementListener::OnRenderingSurfaceUriChange, nullptr},
    {InstanceClient::kScrollPositionX, AttributeKind::kNumber, nullptr,
     &InstanceElementListener::OnScrollPositionXChange},
    {InstanceClient::kScrollPositionY, AttributeKind::kNumber, nullptr,
     &InstanceElementListener::OnScrollPositionYChange},
    {InstanceClient::kService, AttributeKind::kText,
     &InstanceElementListener::OnServiceChange, nullptr},
    {InstanceClient::kUrl, AttributeKind::kText,
     &InstanceElementListener::OnUrlChange, nullptr},
    {InstanceClient::kViewportHeight, AttributeKind::kInteger, nullptr,
     &InstanceElementListener::OnViewportHeightChange},
    {InstanceClient::kViewportWidth, AttributeKind::kInteger, nullptr,
     &InstanceElementListener::OnViewportWidthChange},
};

}  // namespace

void InstanceElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  ReadElementAttributes(data, kInstanceAttributes, listener_);
}

}  // namespace hox
