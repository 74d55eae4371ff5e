// What the service-registry listener hands on: one registry entry, and the
// interface through which the browser service hears of newly listed services.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_DELEGATE_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_DELEGATE_H_

#include <string>

namespace hox {

// One entry of the head unit's service registry. A fresh record has empty
// texts and port 0; an attribute missing from the entry leaves its field so.
struct ServiceRegistry {
  std::string id;
  std::string name;
  std::string uri;
  int port = 0;
  std::string privileges;
  std::string serviceCategories;
  std::string timestamp;
};

// Told by ServiceRegistryListener about the registry's entries. Both calls
// run on the thread that delivers the registry client's data and do nothing
// by default.
class ServiceRegistryDelegate {
 public:
  virtual ~ServiceRegistryDelegate() = default;

  // An entry whose id the listener had not seen before; once per id for the
  // listener's life, even when the entry changes later.
  virtual void OnNewService(const ServiceRegistry& service) { (void)service; }
  // After each registry message has been handled.
  virtual void OnServiceListEnd() {}
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_SERVICE_REGISTRY_DELEGATE_H_
