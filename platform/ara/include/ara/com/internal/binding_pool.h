// The runtime's registry of bindings, which service discovery asks.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "ara/com/internal/proxy_id_object.h"
#include "ara/com/types.h"

namespace ara {
namespace com {
namespace internal {

// A binding as the pool sees it.
class BindingInterface {
 public:
  virtual ~BindingInterface() = default;
  // Handles of the instances of the proxy type `proxy_id` that this binding
  // can reach (none when it has no factory for that type). May throw the
  // runtime's exceptions.
  virtual ServiceHandleContainer FindService(std::string_view service_identifier, const ProxyIdObject* proxy_id,
                                             const InstanceIdentifier& instance) = 0;
  // Processes one pending packet (polling mode); nothing by default.
  virtual void ProcessNextPacket() {}
};

class BindingPool {
 public:
  // Adding a binding twice keeps one entry; removing an absent one does nothing.
  void AddBinding(BindingInterface& binding);
  void RemoveBinding(BindingInterface& binding);
  bool Contains(const BindingInterface& binding) const;
  std::size_t Size() const;

  // Asks every binding, in the order added, and joins their handles.
  // Exceptions of a binding reach the caller.
  ServiceHandleContainer FindService(std::string_view service_identifier, const ProxyIdObject* proxy_id,
                                     const InstanceIdentifier& instance);
  void ProcessNextPacket();

 private:
  std::vector<BindingInterface*> Snapshot() const;
  mutable std::mutex mutex_;  // guards bindings_
  std::vector<BindingInterface*> bindings_;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
