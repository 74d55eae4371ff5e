#include "hox/client/browser/engine/engine_element_message_handler.h"

#include <string>

#include "hox/client/browser/engine/engine_client.h"
#include "hox/client/hox_log.h"

namespace hox {

void EngineElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  LOG(INFO) << LogPrefix("EngineElementMessageHandler", "OnElementData");
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();

  if (data->has(EngineClient::kAcceptLanguages)) {
    const std::string languages =
        data->get(EngineClient::kAcceptLanguages).convert<std::string>();
    if (listener_)
      listener_->OnAcceptLanguagesChange(uri, languages);
  }

  int cache_used = 0;
  if (data->has(EngineClient::kCacheUsed))
    cache_used = data->get(EngineClient::kCacheUsed).convert<int>();
  if (listener_)
    listener_->OnCacheUsedChange(uri, cache_used);

  if (data->has(EngineClient::kReset)) {
    Poco::JSON::Object::Ptr reset =
        data->get(EngineClient::kReset).extract<Poco::JSON::Object::Ptr>();
    const std::string reset_uri = reset->get("uri").convert<std::string>();
    if (listener_)
      listener_->OnResetUriChange(uri, reset_uri);
  }
}

}  // namespace hox
