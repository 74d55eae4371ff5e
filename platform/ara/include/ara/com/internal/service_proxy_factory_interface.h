// What a found handle names: the factory that builds a proxy's backend.
#pragma once

#include <memory>

#include "ara/com/internal/proxy_impl_interface.h"
#include "ara/com/types.h"

namespace ara {
namespace com {
namespace internal {

class ServiceProxyFactoryInterface {
 public:
  virtual ~ServiceProxyFactoryInterface() = default;
  // Queues one service-instance update task of the factory's proxy type.
  virtual void PostServiceInstanceUpdate() = 0;
  // A new backend for `instance`, owned by a shared pointer.
  virtual std::shared_ptr<ProxyImplInterface> CreateProxyBackend(const InstanceIdentifier& instance) = 0;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
