// Proxy factories: one per service, linked into the client manager's list;
// they tie a SOME/IP service id to a proxy type and build its backends.
#pragma once

#include <cstdint>
#include <memory>

#include "ara/com/internal/proxy_id_object.h"
#include "ara/com/internal/service_proxy_factory_interface.h"
#include "ara/com/internal/someip_binding/someip_binding_interfaces.h"
#include "ara/com/internal/thread_pool.h"
#include "ara/com/runtime.h"
#include "vac/container/intrusive_list.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {

// Ties a SOME/IP service id to a proxy type's identity and builds that type's backends. A handle's
// factory pointer leads Proxy::ConstructInterface to CreateProxyBackend, which narrows the request
// to an instance id and hands it to CreateSomeIpProxyBackend. Discovery changes take another path,
// as a task queued on a thread pool.
class AraComSomeIpProxyFactoryInterface : public ServiceProxyFactoryInterface,
                                          public vac::container::IntrusiveListNode<AraComSomeIpProxyFactoryInterface> {
 public:
  virtual std::uint16_t GetSomeIpServiceId() const = 0;
  virtual const ProxyIdObject* GetProxyId() const = 0;
  virtual std::shared_ptr<ProxyImplInterface> CreateSomeIpProxyBackend(std::uint16_t instance_id) = 0;
};

template <typename ResourceManager, typename ProxyType, typename Binding>
class AraComSomeIpProxyFactory : public AraComSomeIpProxyFactoryInterface {
 public:
  AraComSomeIpProxyFactory(AraComSomeIpBindingClientManagerInterface& client_manager, ResourceManager& resource_manager)
      : client_manager_(client_manager), resource_manager_(resource_manager) {}
  // The list links live inside this object, so it must unlink itself before its memory goes, or
  // its neighbours would point at freed storage.
  ~AraComSomeIpProxyFactory() override { this->RemoveFromList(); }

  void PostServiceInstanceUpdate() override {
    ara::com::Runtime& runtime = ara::com::Runtime::getInstance();
    ThreadPool& pool = runtime.RequestThreadPoolAssignment("Proxy", InstanceIdentifier::ParseString(""));
    // The task refers to ProxyType's statics only, not to this factory; observer handlers
    // therefore run on a pool thread, not in this call.
    pool.AddTask(new typename ProxyType::ServiceInstanceUpdateTask());
  }
  std::shared_ptr<ProxyImplInterface> CreateProxyBackend(const InstanceIdentifier& instance) override {
    return CreateSomeIpProxyBackend(instance.GetInstanceId());
  }
  std::uint16_t GetSomeIpServiceId() const override { return Binding::kServiceId; }
  // Compared by address, so this must be the very static that ProxyType::FindService passes to the
  // pool.
  const ProxyIdObject* GetProxyId() const override { return &ProxyType::proxy_id_; }
  std::shared_ptr<ProxyImplInterface> CreateSomeIpProxyBackend(std::uint16_t instance_id) override {
    // Each call builds a fresh Binding; failed allocation throws rather than returning null.
    return std::make_shared<Binding>(instance_id, client_manager_, resource_manager_);
  }

 private:
  // Borrowed, so both referenced objects must outlive the factory.
  AraComSomeIpBindingClientManagerInterface& client_manager_;
  ResourceManager& resource_manager_;
};

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
