// What the SOME/IP client manager and the generated bindings see of each
// other: the binding's identity, the delivery interface of a binding, the
// event interface of a notifier, and the client manager itself.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "ara/com/types.h"
#include "ara_common/memory/memory_buffer.h"
#include "someip_posix_common/someip/serialization/deserializer.h"
#include "someip_posix_common/someip/someip_message_header.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {

// (service id, instance id, client id)
using ProxyBindingIdentity = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

using Deserializer = someip_posix_common::someip::serialization::Deserializer;
using SomeIpMessageHeader = someip_posix_common::someip::SomeIpMessageHeader;

// How the client manager delivers to a binding, on its receiving thread.
class AraComSomeIpProxyInterface {
 public:
  virtual ~AraComSomeIpProxyInterface() = default;
  virtual void HandleMethodResponse(const SomeIpMessageHeader& header, Deserializer&& payload) = 0;
  virtual void HandleMethodResponseBufferOverflow(const SomeIpMessageHeader& header) = 0;
  virtual void HandleEventNotification(const SomeIpMessageHeader& header, Deserializer&& payload) = 0;
  virtual void HandleEventNotificationBufferOverflow(const SomeIpMessageHeader& header) = 0;
  virtual void HandleEventSubscriptionStateUpdate(std::uint16_t event_id, SubscriptionState state) = 0;
};

// A notifier as its binding sees it.
class ServiceProxySomeIpEventInterface {
 public:
  virtual ~ServiceProxySomeIpEventInterface() = default;
  virtual void HandleEventNotification(Deserializer&& payload) = 0;
  virtual void HandleBufferOverflow(const SomeIpMessageHeader& header) = 0;
  virtual void HandleEventSubscriptionStateUpdate(SubscriptionState state) = 0;
};

// The runtime's SOME/IP client side. Every operation throws
// BackendNotAvailableException when the daemon cannot be reached; other
// failures are logged.
class AraComSomeIpBindingClientManagerInterface {
 public:
  virtual ~AraComSomeIpBindingClientManagerInterface() = default;
  virtual std::uint16_t RequestClientId() = 0;
  // Hands a client id from RequestClientId back (its binding goes); never
  // throws, and does nothing for 0.
  virtual void ReleaseClientId(std::uint16_t client_id) { (void)client_id; }
  // Keeps `binding` and delivers the identity's traffic to it, with a
  // further shared pointer held for each delivery.
  virtual void RegisterProxyBinding(const ProxyBindingIdentity& identity,
                                    std::shared_ptr<AraComSomeIpProxyInterface> binding) = 0;
  virtual void DeRegisterProxyBinding(const ProxyBindingIdentity& identity) = 0;
  // Outcomes arrive as subscription state updates.
  virtual void SubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, std::uint16_t event_id) = 0;
  virtual void UnsubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, std::uint16_t event_id) = 0;
  // True once the buffer is with the daemon connection.
  virtual bool SendMethodRequest(std::uint16_t instance_id, ara_common::memory::MemoryBufferPtr buffer) = 0;
};

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
