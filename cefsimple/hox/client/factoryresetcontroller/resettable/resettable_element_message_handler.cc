/*
 * Takes one decoded resettable, checks that it carries a "uri", then converts and reports the
 * members it finds, in a fixed order.
 */
#include "hox/client/factoryresetcontroller/resettable/resettable_element_message_handler.h"

#include <string>

#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"

namespace hox {

void ResettableElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  // An element without a URI cannot be matched to a resettable by the listener and is ignored.
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  if (data->has(ResettableClient::kCategory)) {
    const std::string category =
        data->get(ResettableClient::kCategory).convert<std::string>();
    if (listener_)
      listener_->OnCategoryChange(uri, category);
  }
  // The conversion runs even when no listener is set, so a bad value here also keeps "state" and
  // the resets URI from being reported.
  if (data->has(ResettableClient::kIsFactoryDefault)) {
    const bool is_default =
        data->get(ResettableClient::kIsFactoryDefault).convert<bool>();
    if (listener_)
      listener_->OnIsFactoryDefaultChange(uri, is_default);
  }
  if (data->has(ResettableClient::kState)) {
    const std::string state =
        data->get(ResettableClient::kState).convert<std::string>();
    if (listener_)
      listener_->OnStateChange(uri, state);
  }
  // Reported last, so a listener has already received the category and state of the same message
  // when it gets this URI.
  if (data->has(ResettableClient::kResettableClientsResets)) {
    const std::string resets_uri =
        data->get(ResettableClient::kResettableClientsResets)
            .convert<std::string>();
    if (listener_)
      listener_->OnResettableClientsResetsUriChange(uri, resets_uri);
  }
}

}  // namespace hox
