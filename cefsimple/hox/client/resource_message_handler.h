// Base of list handlers: follows the element URIs of a resource and reports
// the ones that appeared or disappeared.
#ifndef HOX_CLIENT_RESOURCE_MESSAGE_HANDLER_H_
#define HOX_CLIENT_RESOURCE_MESSAGE_HANDLER_H_

#include <set>
#include <string>

#include <Poco/JSON/Array.h>

#include "hox/client/hox_message_handler.h"
#include "hox/client/hox_resource_listener.h"

namespace hox {

class ResourceMessageHandler : public HoxMessageHandler {
 public:
  ResourceMessageHandler();
  ~ResourceMessageHandler() override;

  // Passes the message's "data" array to OnResourceData; a message without
  // an array is ignored.
  void OnHoxData(Poco::SharedPtr<Poco::JSON::Object> message) override;

  // Replaces the known list by the URIs of `list` and reports the difference:
  // new URIs first, then deleted ones, each in ascending byte order. An item
  // that is not an object, or whose "uri" is null, throws the JSON library's
  // exception before anything changes.
  virtual void OnResourceData(Poco::JSON::Array::Ptr list);
  // Forward to the listener when there is one.
  virtual void OnNewElement(const std::string& uri);
  virtual void OnElementDeleted(const std::string& uri);
  // Null here; concrete list handlers return their listener.
  virtual HoxResourceListener* GetResourceListener();

  // The URIs of the last list received. Read it on the WebSocket thread
  // (from the listener's callbacks) or while no message can arrive.
  const std::set<std::string>& GetElementList() const { return element_list_; }

 private:
  std::set<std::string> element_list_;
};

}  // namespace hox

#endif  // HOX_CLIENT_RESOURCE_MESSAGE_HANDLER_H_
