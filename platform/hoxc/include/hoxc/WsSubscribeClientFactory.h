// The process-wide cache of WebSocket subscription clients.
#ifndef HOXC_WS_SUBSCRIBE_CLIENT_FACTORY_H
#define HOXC_WS_SUBSCRIBE_CLIENT_FACTORY_H

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsSubscribeClient.h>

#include <Poco/SharedPtr.h>
#include <Poco/Types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ZIB {

/// Keeps one WsSubscribeClient per connect option (in practice one per
/// port), so that all subscriptions of a process to one service share one
/// WebSocket connection. Thread-safe.
class WsSubscribeClientFactory {
 public:
  /// Port of the head unit's service registry (80), which the name-based get
  /// asks for the port of a service.
  static const Poco::UInt16 SERVICE_REGISTRY_PORT;

  /// The process-wide factory, made on first use.
  static WsSubscribeClientFactory& instance();

  /// The cached client of the option, made on first request (unconnected).
  /// Throws HoxClientException when no client can be made for the option.
  Poco::SharedPtr<WsSubscribeClient> get(const HoxClientConnectOption& option);

  /// The client of the service named `serviceName`. With port 0 the port is
  /// looked up in the service registry (GET "/?name=<serviceName>" on
  /// SERVICE_REGISTRY_PORT of `host`, first entry's "port"); otherwise `port`
  /// is used. Throws HoxClientException when the registry cannot be asked or
  /// does not list the service.
  Poco::SharedPtr<WsSubscribeClient> get(const std::string& serviceName, Poco::UInt16 port,
                                         const std::string& host, bool secure,
                                         const std::string& user);

  /// Drops the cached client of the option; holders keep a working client.
  void remove(const HoxClientConnectOption& option);

  /// Drops every cached client.
  void clear();

  /// Number of cached clients.
  std::size_t size() const;

  WsSubscribeClientFactory(const WsSubscribeClientFactory&) = delete;
  WsSubscribeClientFactory& operator=(const WsSubscribeClientFactory&) = delete;

 private:
  WsSubscribeClientFactory();
  ~WsSubscribeClientFactory();

  mutable std::mutex _mutex;  // guards _clients
  std::map<HoxClientConnectOption, Poco::SharedPtr<WsSubscribeClient>> _clients;
};

}  // namespace ZIB

#endif
