// Base of element handlers: brackets the attribute callbacks of one published
// element between the listener's before and after calls.
#ifndef HOX_CLIENT_ELEMENT_MESSAGE_HANDLER_H_
#define HOX_CLIENT_ELEMENT_MESSAGE_HANDLER_H_

#include "hox/client/hox_element_listener.h"
#include "hox/client/hox_message_handler.h"

namespace hox {

class ElementMessageHandler : public HoxMessageHandler {
 public:
  ElementMessageHandler();
  ~ElementMessageHandler() override;

  // Takes "data" as the element object (the JSON library's exception when it
  // is missing, null or not an object), then calls the listener's
  // OnBeforeDataUpdated, OnElementData and OnAfterDataUpdated with the
  // element's "uri" (empty without one). An exception out of OnElementData
  // skips OnAfterDataUpdated.
  void OnHoxData(Poco::SharedPtr<Poco::JSON::Object> message) override;

  // Reads the family's attributes; does nothing here.
  virtual void OnElementData(Poco::SharedPtr<Poco::JSON::Object> data);
  // Null here; concrete element handlers return their listener.
  virtual HoxElementListener* GetElementListener();
};

}  // namespace hox

#endif  // HOX_CLIENT_ELEMENT_MESSAGE_HANDLER_H_
