// The router a client makes for itself: list messages go to its resource
// handler, element messages to its element handler.
#ifndef HOX_CLIENT_HOX_MESSAGE_HANDLER_IMPL_H_
#define HOX_CLIENT_HOX_MESSAGE_HANDLER_IMPL_H_

#include <mutex>

#include "hox/client/element_message_handler.h"
#include "hox/client/hox_message_handler.h"
#include "hox/client/resource_message_handler.h"

namespace hox {

class HoxMessageHandlerImpl : public HoxMessageHandler {
 public:
  HoxMessageHandlerImpl();
  // Deletes the element handler, then the resource handler.
  ~HoxMessageHandlerImpl() override;

  // Drops null messages and, while disabled, every message (with a trace
  // line); a message without "data" is logged and dropped; an array goes to
  // the resource handler, anything else to the element handler, and without
  // the matching handler the message is dropped.
  void OnHoxData(Poco::SharedPtr<Poco::JSON::Object> message) override;

  // The installed sub-handlers, owned by this router.
  HoxMessageHandler* GetResourceMessageHandler() override;
  HoxMessageHandler* GetElementMessageHandler() override;
  // Take ownership of `handler` and delete the one installed before. Owners
  // install their handlers before subscribing; a replacement while messages
  // arrive waits until the message in delivery is done.
  void SetResourceMessageHandler(HoxMessageHandler* handler) override;
  void SetElementMessageHandler(HoxMessageHandler* handler) override;

 private:
  // Guards the two handler pointers: a replacement from an owner's thread
  // waits until the message in delivery has left the old handler. Recursive
  // so that a listener reading the handlers from its callback does not block.
  std::recursive_mutex handlers_mutex_;
  HoxMessageHandler* resource_message_handler_;
  HoxMessageHandler* element_message_handler_;
};

}  // namespace hox

#endif  // HOX_CLIENT_HOX_MESSAGE_HANDLER_IMPL_H_
