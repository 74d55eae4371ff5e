// Turns a published entertainment source into AudioInfoElementListener calls.
#ifndef HOX_CLIENT_AUDIOINFO_AUDIO_INFO_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_AUDIOINFO_AUDIO_INFO_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/audioinfo/audio_info_element_listener.h"
#include "hox/client/element_message_handler.h"

namespace hox {

class AudioInfoElementMessageHandler : public ElementMessageHandler {
 public:
  AudioInfoElementMessageHandler();

  // Reports "state" unless it is "ENTERTAINMENTSOURCE_REQUESTED"; an element
  // without "uri" or "state" reports nothing. WebSocket thread.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  AudioInfoElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_AUDIOINFO_AUDIO_INFO_ELEMENT_MESSAGE_HANDLER_H_
