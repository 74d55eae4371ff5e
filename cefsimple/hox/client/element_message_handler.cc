/*
 * Frames the reading of one published element between two listener calls, leaving the reading
 * itself to the virtual OnElementData.
 */
#include "hox/client/element_message_handler.h"

#include <string>

#include <Poco/Dynamic/Var.h>

namespace hox {

ElementMessageHandler::ElementMessageHandler() = default;

ElementMessageHandler::~ElementMessageHandler() = default;

void ElementMessageHandler::OnHoxData(
    Poco::SharedPtr<Poco::JSON::Object> message) {
  Poco::JSON::Object::Ptr data =
      message->get("data").extract<Poco::JSON::Object::Ptr>();
  if (data.isNull())
    return;
  const std::string uri =
      data->has("uri") ? data->get("uri").convert<std::string>() : std::string();
  // Fetched once, so the before and after calls reach the same listener even if the handler's
  // listener changes in between.
  HoxElementListener* listener = GetElementListener();
  if (listener)
    listener->OnBeforeDataUpdated(uri);
  // Runs without a listener too, so overrides must check theirs for null.
  OnElementData(data);
  if (listener)
    listener->OnAfterDataUpdated(uri);
}

void ElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  (void)data;
}

HoxElementListener* ElementMessageHandler::GetElementListener() {
  return nullptr;
}

}  // namespace hox
