/*
 * Keeps one shared subscription client per connect option, so that callers with the same option
 * use the same connection. A caller may name a service instead of a port, in which case the port
 * is first asked from the registry on the given host. The map is guarded by _mutex, which is not
 * held during the registry request.
 */
#include <hoxc/WsSubscribeClientFactory.h>

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include "HoxcLog.h"

#include <Poco/JSON/Array.h>
#include <Poco/URI.h>

namespace ZIB {

const Poco::UInt16 WsSubscribeClientFactory::SERVICE_REGISTRY_PORT = 80;

WsSubscribeClientFactory& WsSubscribeClientFactory::instance() {
  // A function-local static is initialised once, even when several threads arrive here together.
  static WsSubscribeClientFactory factory;
  return factory;
}

WsSubscribeClientFactory::WsSubscribeClientFactory() = default;
WsSubscribeClientFactory::~WsSubscribeClientFactory() = default;

Poco::SharedPtr<WsSubscribeClient> WsSubscribeClientFactory::get(const HoxClientConnectOption& option) {
  // Held across lookup and insertion, so two threads asking for the same option cannot create two
  // clients. If the constructor rejects the option, nothing is stored.
  std::lock_guard<std::mutex> lock(_mutex);
  auto found = _clients.find(option);
  if (found != _clients.end()) return found->second;
  Poco::SharedPtr<WsSubscribeClient> client(new WsSubscribeClient(option));
  _clients.emplace(option, client);
  return client;
}

namespace {

// Asks the service registry for the port of a service by name.
Poco::UInt16 lookUpPort(const std::string& serviceName, const std::string& host) {
  std::string query;
  // Escapes characters that would break up the query: "a&b" is sent as "a%26b" and stays one
  // value.
  Poco::URI::encode(serviceName, "&=#?/,+ ", query);
  HoxClient registry(HoxClientConnectOption(WsSubscribeClientFactory::SERVICE_REGISTRY_PORT, host));
  registry.setTimeout(Poco::Timespan(5, 0));
  HoxClientGetRequest request("/?name=" + query);
  HoxServerResponse response(request);
  registry.send(request, response);
  if (response.getStatus() < 200 || response.getStatus() > 299)
    throw HoxClientException("service registry answered " + std::to_string(response.getStatus()), serviceName);
  try {
    Poco::JSON::Object::Ptr body = response.getBodyAsJSON();
    Poco::JSON::Array::Ptr entries = body->getArray("data");
    if (entries) {
      for (std::size_t i = 0; i < entries->size(); ++i) {
        Poco::JSON::Object::Ptr entry = entries->getObject(static_cast<unsigned>(i));
        if (!entry || !entry->has("name") || !entry->has("port")) continue;
        if (entry->getValue<std::string>("name") != serviceName) continue;
        // A port that cannot be converted to int throws and ends the whole lookup as an unusable
        // answer; it does not just skip the entry.
        const int port = entry->getValue<int>("port");
        // An out-of-range port such as 0 or 65536 is passed over, and a later entry of the same
        // name may still match.
        if (port > 0 && port < 65536) return static_cast<Poco::UInt16>(port);
      }
    }
  } catch (const Poco::Exception& error) {
    throw HoxClientException("unusable answer of the service registry", error);
  }
  throw HoxClientException("the service registry does not list the service", serviceName);
}

}  // namespace

Poco::SharedPtr<WsSubscribeClient> WsSubscribeClientFactory::get(const std::string& serviceName, Poco::UInt16 port,
                                                                  const std::string& host, bool secure,
                                                                  const std::string& user) {
  if (port == 0) {
    port = lookUpPort(serviceName, host);
    HOXC_INFO("service %s is on port %u", serviceName.c_str(), static_cast<unsigned>(port));
  }
  // The looked-up port becomes part of the key, so a service that has moved to another port gets a
  // new client.
  return get(HoxClientConnectOption(port, host, secure, false, user, true));
}

void WsSubscribeClientFactory::remove(const HoxClientConnectOption& option) {
  Poco::SharedPtr<WsSubscribeClient> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(_mutex);
  auto found = _clients.find(option);
  if (found == _clients.end()) return;
  dropped = found->second;
  _clients.erase(found);
}

void WsSubscribeClientFactory::clear() {
  // Declared before the lock and therefore destroyed after it is released: a client's destructor
  // closes its connection, which should not hold up other users of the factory.
  std::map<HoxClientConnectOption, Poco::SharedPtr<WsSubscribeClient>> dropped;
  std::lock_guard<std::mutex> lock(_mutex);
  dropped.swap(_clients);
}

std::size_t WsSubscribeClientFactory::size() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _clients.size();
}

}  // namespace ZIB
