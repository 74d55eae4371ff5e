#include "hox/client/audioinfo/audio_info_element_message_handler.h"

#include <string>

#include "hox/client/audioinfo/audio_info_client.h"
#include "hox/client/hox_log.h"

namespace hox {

AudioInfoElementMessageHandler::AudioInfoElementMessageHandler()
    : listener_(nullptr) {}

void AudioInfoElementMessageHandler::OnElementData(
    Poco::SharedPtr<Poco::JSON::Object> data) {
  LOG(INFO) << LogPrefix("AudioInfoElementMessageHandler", "OnElementData");
  if (data.isNull() || !data->has("uri"))
    return;
  const std::string uri = data->get("uri").convert<std::string>();
  LOG(INFO) << LogPrefix("AudioInfoElementMessageHandler", "OnElementData")
            << " uri: " << uri;
  if (!data->has(AudioInfoClient::kState))
    return;
  const std::string state =
      data->get(AudioInfoClient::kState).convert<std::string>();
  if (state != AudioInfoClient::STATE_ENTERTAINMENTSOURCE_REQUESTED &&
      listener_)
    listener_->OnStateChange(uri, state);
}

}  // namespace hox
