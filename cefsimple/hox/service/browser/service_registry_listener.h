// Follows the head unit's service registry (port 80) for the browser service
// and tells a delegate about every entry the first time it is listed.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_LISTENER_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_LISTENER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include "hox/client/hox_client.h"
#include "hox/client/hox_message_handler.h"
#include "hox/service/browser/service_registry_delegate.h"

namespace hox {

class SubscriptionKeeper;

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
  // is no client or the subscription was refused. Either way the query is
  // kept subscribed from then on (see SubscribeInBackground).
  bool SubscribeToServiceRegistry(const std::string& query);

  // Subscribes to `query` on a thread of the listener's own: tried again,
  // with a pause growing up to 5 s, until the registry acknowledges it, and
  // made again whenever the connection to the registry is lost (a registry
  // that starts late or restarts). `first_result` is run once, on that
  // thread, with the result of the first try. Returns at once.
  void SubscribeInBackground(const std::string& query, std::function<void(bool)> first_result);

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
  // Its tries end at once when the listener goes, also one that waits for
  // the registry's answer.
  std::unique_ptr<SubscriptionKeeper> keeper_;
  std::function<void(bool)> first_result_;  // keeper thread only
  std::map<std::string, ServiceRegistry> registry_;
  ServiceRegistryDelegate* delegate_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_LISTENER_H_
