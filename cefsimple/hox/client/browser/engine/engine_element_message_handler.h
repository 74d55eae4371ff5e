// Turns a published engine element into EngineElementListener calls.
#ifndef HOX_CLIENT_BROWSER_ENGINE_ENGINE_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_BROWSER_ENGINE_ENGINE_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/browser/engine/engine_element_listener.h"
#include "hox/client/element_message_handler.h"

namespace hox {

class EngineElementMessageHandler : public ElementMessageHandler {
 public:
  EngineElementMessageHandler() : listener_(nullptr) {}

  // Reads "acceptLanguages", "cacheUsed" (0 when absent) and "reset" (an
  // object; its "uri") of an element that has a "uri". A value the JSON
  // library cannot convert throws and ends the message there.
  void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data) override;
  HoxElementListener* GetElementListener() override { return listener_; }

  // Not owned; set by the owner before subscribing.
  EngineElementListener* listener_;
};

}  // namespace hox

#endif  // HOX_CLIENT_BROWSER_ENGINE_ENGINE_ELEMENT_MESSAGE_HANDLER_H_
