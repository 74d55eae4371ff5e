// Registers the browser at the head unit's factory-reset controller: once the
// service registry lists the browser service, its "FactoryReset" service and
// the controller on the expected ports, follows the controller's resettables
// named "browser_reset", ties the one that names the browser's reset element
// to the engine element "webApps_engine" and tells the reset flow about it.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_FACTORYRESETCONTROLLER_LISTENER_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_FACTORYRESETCONTROLLER_LISTENER_H_

#include <map>
#include <memory>
#include <string>

#include "hox/client/factoryresetcontroller/resettable/resettable_client.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_element_listener.h"
#include "hox/client/factoryresetcontroller/resettable/resettable_resource_message_handler.h"
#include "hox/service/browser/resettable_delegate.h"
#include "hox/service/browser/service_registry_delegate.h"

namespace hox {

class EngineElement;
class EngineResource;
class SubscriptionKeeper;

// One resettable of the browser whose reset element matched.
struct Resettable {
  std::string category;                 // last published "category"
  bool isFactoryDefault = false;        // last published "isFactoryDefault"
  std::string resettableClientsResets;  // the value that matched
  std::string state;                    // last published "state"
  // URI of the reset element the value named; what the engine element and
  // the reset flow follow.
  std::string resetUri;
};

// Threads: OnNewService runs on the service-registry client's delivery
// thread and alone touches the three "seen" flags and subscribed_. The
// resettable callbacks run on the resettable client's delivery thread and
// alone touch resettables_. Neither takes a lock; the destructor ends the
// client's deliveries before it frees the resettables.
class FactoryResetControllerListener : public ResettableResourceListener,
                                       public ResettableElementListener,
                                       public ServiceRegistryDelegate {
 public:
  // Port of the factory-reset controller ("FACTORYRESETCONTROLLER_SERVICE_PORT"
  // overrides it) and of the browser service ("BROWSER_SERVICE_PORT").
  static constexpr unsigned short kControllerPort = 49602;
  static constexpr unsigned short kBrowserServicePort = 49585;

  // `engine` names the element whose "reset" the registration sets. Only its
  // resource and id are kept: a client may delete the element at any time,
  // so it is looked up by id when its reset is set (and a missing one is
  // logged). The resource must outlive the listener.
  explicit FactoryResetControllerListener(EngineElement* engine);
  // Ends the resettable client and its deliveries, then frees the records.
  ~FactoryResetControllerListener() override;

  // Subscribes to the resettables named "browser_reset". `registry` is not
  // read. Registry delivery thread. Whatever the result, the subscription is
  // kept from then on: tried again in the background until the controller
  // acknowledges it, and made again after a lost connection.
  bool SubscribeToResettableResource(const ServiceRegistry& registry);

  // Whether the resettables value `value` names the reset element with id
  // `reset_id` and URI `reset_uri`: the id itself, the URI itself, or a text
  // ending with "/" and the id (a full URL of the element). An element whose
  // id is only a part of the last segment does not match.
  static bool NamesResetElement(const std::string& value, const std::string& reset_id,
                                const std::string& reset_uri);

  // ResettableResourceListener: a resettable appeared in or left the list.
  void OnNewElement(const std::string& uri) override;
  void OnElementDeleted(const std::string& uri) override;

  // ServiceRegistryDelegate: counts the three services and subscribes, one
  // second after the last of them is seen, until a subscription succeeds.
  void OnNewService(const ServiceRegistry& service) override;

  // ResettableElementListener.
  void OnCategoryChange(const std::string& uri, const std::string& category) override;
  void OnIsFactoryDefaultChange(const std::string& uri, bool is_factory_default) override;
  void OnResettableClientsResetsUriChange(const std::string& uri,
                                          const std::string& value) override;
  void OnStateChange(const std::string& uri, const std::string& state) override;

  // The recorded resettables by URI; read on the resettable delivery thread
  // or while nothing is delivered.
  const std::map<std::string, Resettable>& resettables() const { return resettables_; }
  bool subscribed() const { return subscribed_; }

  // Not owned, may be null; the start-up sets it before the registry
  // listener can call this object.
  ResettableDelegate* delegate_;

 private:
  CefRefPtr<ResettableClient> resettable_client_;
  // Keeps the resettables list and each recorded resettable subscribed.
  std::unique_ptr<SubscriptionKeeper> keeper_;
  std::map<std::string, Resettable> resettables_;
  EngineResource* engines_;
  std::string engine_id_;
  bool browser_service_seen_;
  bool reset_service_seen_;
  bool controller_seen_;
  bool subscribed_;
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_FACTORYRESETCONTROLLER_LISTENER_H_
