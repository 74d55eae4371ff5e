// The process-wide cache of REST clients.
#ifndef HOXC_HOX_CLIENT_FACTORY_H
#define HOXC_HOX_CLIENT_FACTORY_H

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientConnectOption.h>

#include <Poco/SharedPtr.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace ZIB {

/// Keeps one HoxClient per connect option (in practice one per port), so that
/// every part of a process that talks to a service shares its connections.
/// Thread-safe.
class HoxClientFactory {
 public:
  /// The process-wide factory, made on first use.
  static HoxClientFactory& instance();

  /// The cached client of the option, made on first request. Throws
  /// HoxClientException when no client can be made for the option. The
  /// caller shares ownership with the cache.
  Poco::SharedPtr<HoxClient> get(const HoxClientConnectOption& option);

  /// Drops the cached client of the option; holders of it keep a working
  /// client. The next get makes a new one.
  void remove(const HoxClientConnectOption& option);

  /// Drops every cached client.
  void clear();

  /// Number of cached clients.
  std::size_t size() const;

  HoxClientFactory(const HoxClientFactory&) = delete;
  HoxClientFactory& operator=(const HoxClientFactory&) = delete;

 private:
  HoxClientFactory();
  ~HoxClientFactory();

  mutable std::mutex _mutex;  // guards _clients
  std::map<HoxClientConnectOption, Poco::SharedPtr<HoxClient>> _clients;
};

}  // namespace ZIB

#endif
