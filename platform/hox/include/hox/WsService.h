// A service: a named group of resources.
#ifndef HOX_WS_SERVICE_H
#define HOX_WS_SERVICE_H

#include <hox/HoxObject.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ZIB {

class HoxServer;
class WsResource;

/// A service ("/<name>") with its resources and category names. Owns its
/// resources. A service with the empty name is the root service: its
/// resource with the empty name is served at "/".
class WsService : public HoxObject {
 public:
  /// Builds a service; `parent` is normally null.
  WsService(const std::string& name, HoxObject* parent);
  /// Deletes the resources.
  ~WsService() override;

  /// Adds the resource (the service takes ownership); a resource of the same
  /// name is replaced and deleted.
  void addResource(WsResource* resource);
  /// The resource of that name, or null.
  WsResource* getResource(const std::string& name) const;
  /// Names of the resources, in name order.
  std::vector<std::string> getResourceNames() const;

  /// Adds a category name.
  void addCategory(const std::string& category);
  const std::vector<std::string>& getCategories() const;

  /// The server it was added to, or null.
  HoxServer* getServer() const override;
  /// HoxServer::addService sets it.
  void setServer(HoxServer* server);

 protected:
  /// The category names of the service.
  std::vector<std::string> _categories;

 private:
  mutable std::mutex _resourcesMutex;  // guards _resources
  std::map<std::string, WsResource*> _resources;
  HoxServer* _server;
};

}  // namespace ZIB

#endif
