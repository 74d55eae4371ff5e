/*
 * Routes each data message by the shape of its "data" member, to the list handler or the element
 * handler. The same mutex covers choosing a handler, running it and replacing it, so a handler is
 * not deleted by a setter on another thread while it works on a message.
 */
#include "hox/client/hox_message_handler_impl.h"

#include <typeinfo>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>

#include "hox/client/hox_log.h"

namespace hox {

namespace {

// The JSON value may hold an array through a shared pointer or directly, so both types are tested.
bool HoldsArray(const Poco::Dynamic::Var& value) {
  return value.type() == typeid(Poco::JSON::Array::Ptr) ||
         value.type() == typeid(Poco::JSON::Array);
}

}  // namespace

HoxMessageHandlerImpl::HoxMessageHandlerImpl()
    : resource_message_handler_(nullptr), element_message_handler_(nullptr) {}

HoxMessageHandlerImpl::~HoxMessageHandlerImpl() {
  delete element_message_handler_;
  delete resource_message_handler_;
}

void HoxMessageHandlerImpl::OnHoxData(
    Poco::SharedPtr<Poco::JSON::Object> message) {
  if (message.isNull())
    return;
  // Read before the lock is taken, so a message already past this test is still delivered after a
  // switch-off.
  if (!IsHoxDataEnabled()) {
    LOG(INFO) << LogPrefix("HoxMessageHandlerImpl", "OnHoxData") << " "
              << static_cast<const void*>(this) << "Disabled HOX Data";
    return;
  }
  if (!message->has("data") || message->get("data").isEmpty()) {
    LOG(ERROR) << "OnHoxData" << " no data";
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(handlers_mutex_);
  HoxMessageHandler* handler = HoldsArray(message->get("data"))
                                   ? GetResourceMessageHandler()
                                   : GetElementMessageHandler();
  if (handler)
    handler->OnHoxData(message);
}

HoxMessageHandler* HoxMessageHandlerImpl::GetResourceMessageHandler() {
  return resource_message_handler_;
}

HoxMessageHandler* HoxMessageHandlerImpl::GetElementMessageHandler() {
  return element_message_handler_;
}

void HoxMessageHandlerImpl::SetResourceMessageHandler(
    HoxMessageHandler* handler) {
  std::lock_guard<std::recursive_mutex> lock(handlers_mutex_);
  // Installing the same handler again must change nothing, or the delete below would leave a
  // dangling pointer installed. Null removes the handler.
  if (handler == resource_message_handler_)
    return;
  delete resource_message_handler_;
  resource_message_handler_ = handler;
}

void HoxMessageHandlerImpl::SetElementMessageHandler(
    HoxMessageHandler* handler) {
  std::lock_guard<std::recursive_mutex> lock(handlers_mutex_);
  if (handler == element_message_handler_)
    return;
  delete element_message_handler_;
  element_message_handler_ = handler;
}

}  // namespace hox
