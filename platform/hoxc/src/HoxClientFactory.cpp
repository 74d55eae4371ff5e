/*
 * Caches one HTTP client per distinct connect option and hands it out by shared pointer, so
 * callers with equal options share its pool of sessions. One mutex guards the map in each
 * operation.
 */
#include <hoxc/HoxClientFactory.h>

namespace ZIB {

HoxClientFactory& HoxClientFactory::instance() {
  static HoxClientFactory factory;
  return factory;
}

HoxClientFactory::HoxClientFactory() = default;
HoxClientFactory::~HoxClientFactory() = default;

// The lock spans lookup and insertion, so two threads cannot build a client for the same option.
// When the HoxClient constructor throws, nothing is cached.
Poco::SharedPtr<HoxClient> HoxClientFactory::get(const HoxClientConnectOption& option) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto found = _clients.find(option);
  if (found != _clients.end()) return found->second;
  Poco::SharedPtr<HoxClient> client(new HoxClient(option));
  _clients.emplace(option, client);
  return client;
}

void HoxClientFactory::remove(const HoxClientConnectOption& option) {
  Poco::SharedPtr<HoxClient> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(_mutex);
  auto found = _clients.find(option);
  if (found == _clients.end()) return;
  dropped = found->second;
  _clients.erase(found);
}

// The swapped-out map is declared before the lock, so its clients are released after the mutex is.
void HoxClientFactory::clear() {
  std::map<HoxClientConnectOption, Poco::SharedPtr<HoxClient>> dropped;
  std::lock_guard<std::mutex> lock(_mutex);
  dropped.swap(_clients);
}

std::size_t HoxClientFactory::size() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _clients.size();
}

}  // namespace ZIB
