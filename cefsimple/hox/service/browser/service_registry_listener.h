// Follows the head unit's service registry (port 80) for the browser service
// and tells a delegate about every entry the first time it is listed.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_LISTENER_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_LISTENER_H_

#include <map>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include "hox/client/hox_client.h"
#include "hox/client/hox_message_handler.h"
#include "hox/service/browser/service_registry_delegate.h"

namespace hox {

// The listener is the message handler of its own registry client; the
// client never deletes it. OnHoxData runs on the thread on which the client
// library delivers the registry client's data, which is the only thread
// that touches the table.
class ServiceRegistryListener : public HoxMessageHandler {
 public:
  // Port of the service registry.
  static constexpr unsigned short kServiceRegistryPort = 80;

  // `delegate` is not owned and may be null; it must outlive the listener.
  explicit ServiceRegistryListener(ServiceRegistryDelegate* delegate);
  // Ends the registry client (and with it every delivery) before the table
  // goes.
  ~ServiceRegistryListener() override;

  // Subscribes the registry client to `query` (such as
  // "/?name=factoryresetcontroller,FactoryReset,browser"). False when there
  // is no client or the subscription was refused; nothing retries it.
  bool SubscribeToServiceRegistry(const std::string& query);

  // One publication of the subscribed list: {"data":[{entry}, ...]}. Records
  // every entry by id, calls OnNewService for ids not seen before (in list
  // order) and OnServiceListEnd once at the end. A message without "data" is
  // ignored; a malformed one is logged and its handling ends there, entries
  // before the fault staying recorded.
  void OnHoxData(Poco::SharedPtr<Poco::JSON::Object> message) override;

  // The entries seen so far, by id. Read it on the delivery thread or while
  // no message can arrive.
  const std::map<std::string, ServiceRegistry>& registry() const { return registry_; }

 private:
  // Builds the record from the attributes the entry carries.
  static ServiceRegistry ReadEntry(const Poco::JSON::Object& entry);

  CefRefPtr<HoxClient> service_registry_client_;
  std::map<std::string, ServiceRegistry> registry_;
  ServiceRegistryDelegate* delegate_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_LISTENER_H_
