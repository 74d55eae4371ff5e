/*
 * Owns a set of resources keyed by name and deletes them when they are replaced or when the
 * service ends. The map is changed and read under its mutex, but resources are forgotten by the
 * core and deleted after the lock is released.
 */
#include <hox/WsService.h>

#include <hox/HoxServer.h>
#include <hox/WsResource.h>

#include "HoxServerCore.h"

namespace ZIB {

WsService::WsService(const std::string& name, HoxObject* parent) : HoxObject(name, parent), _server(nullptr) {}

WsService::~WsService() {
  std::map<std::string, WsResource*> resources;
  {
    // Swapping the map out keeps the lock short: a destructor that looked up a resource here would
    // otherwise lock the same non-recursive mutex twice.
    std::lock_guard<std::mutex> lock(_resourcesMutex);
    resources.swap(_resources);
  }
  for (auto& entry : resources) {
    if (_server != nullptr) _server->core().forgetResource(entry.second);
    delete entry.second;
  }
}

// Takes ownership. A different resource of the same name is deleted, so pointers to it from
// getResource end here; adding the same pointer again replaces nothing.
void WsService::addResource(WsResource* resource) {
  if (resource == nullptr) return;
  WsResource* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(_resourcesMutex);
    auto found = _resources.find(resource->getName());
    if (found != _resources.end() && found->second != resource) replaced = found->second;
    _resources[resource->getName()] = resource;
  }
  if (resource->getParent() == nullptr) resource->setParent(this);
  if (replaced != nullptr) {
    if (_server != nullptr) _server->core().forgetResource(replaced);
    delete replaced;
  }
}

WsResource* WsService::getResource(const std::string& name) const {
  std::lock_guard<std::mutex> lock(_resourcesMutex);
  auto found = _resources.find(name);
  return found == _resources.end() ? nullptr : found->second;
}

std::vector<std::string> WsService::getResourceNames() const {
  std::lock_guard<std::mutex> lock(_resourcesMutex);
  std::vector<std::string> names;
  for (const auto& entry : _resources) names.push_back(entry.first);
  return names;
}

void WsService::addCategory(const std::string& category) { _categories.push_back(category); }
const std::vector<std::string>& WsService::getCategories() const { return _categories; }

// A server set on this service wins over the one HoxObject finds.
HoxServer* WsService::getServer() const { return _server != nullptr ? _server : HoxObject::getServer(); }
void WsService::setServer(HoxServer* server) { _server = server; }

}  // namespace ZIB
