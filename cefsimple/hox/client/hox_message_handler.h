// Base of every handler that receives the data messages of a client's
// WebSocket subscriptions.
#ifndef HOX_CLIENT_HOX_MESSAGE_HANDLER_H_
#define HOX_CLIENT_HOX_MESSAGE_HANDLER_H_

#include <atomic>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

namespace hox {

class HoxMessageHandler {
 public:
  HoxMessageHandler();
  virtual ~HoxMessageHandler();

  HoxMessageHandler(const HoxMessageHandler&) = delete;
  HoxMessageHandler& operator=(const HoxMessageHandler&) = delete;

  // Takes one data message, the whole published JSON object. Called on the
  // client library's WebSocket thread. Concrete handlers may throw the JSON
  // library's exceptions for malformed data; the client catches them.
  virtual void OnHoxData(Poco::SharedPtr<Poco::JSON::Object> message) = 0;

  // Sub-handler for list messages; null here. Not transferred.
  virtual HoxMessageHandler* GetResourceMessageHandler();
  // Takes ownership of `handler`; this base has no use for it and deletes it.
  virtual void SetResourceMessageHandler(HoxMessageHandler* handler);
  // Sub-handler for element messages; null here. Not transferred.
  virtual HoxMessageHandler* GetElementMessageHandler();
  // Takes ownership of `handler`; this base has no use for it and deletes it.
  virtual void SetElementMessageHandler(HoxMessageHandler* handler);

  // Whether data is delivered; only the router consults it. Any thread.
  virtual bool IsHoxDataEnabled() const;
  virtual void SetHoxDataEnabled(bool enabled);

 protected:
  // Written by owners on their thread, read on the WebSocket thread.
  std::atomic<bool> hox_data_enabled_;
};

}  // namespace hox

#endif  // HOX_CLIENT_HOX_MESSAGE_HANDLER_H_
