// The SOME/IP binding of a process: its client manager, registered in the
// runtime's binding pool. Initialize is the application's generated code
// (it creates the proxy factories, then connects).
#pragma once

#include <functional>
#include <string_view>

#include "ara/com/configuration/configuration.h"
#include "ara/com/internal/binding_pool.h"
#include "ara/com/internal/someip_binding/someip_client_manager.h"
#include "ara_common/logging/ara_com_logger.h"

namespace someip_posix {
struct SomeIpPosixDefaultTemplateConfiguration {};
// The daemon connection of the binding, as a type; its working is the
// client manager's.
template <typename Configuration>
struct SomeIpPosix {};
}  // namespace someip_posix

namespace ara {
namespace com {
class Runtime;
namespace internal {
namespace someip_binding {

class AraComSomeIpBindingBase : public BindingInterface {
 public:
  AraComSomeIpBindingBase(const configuration::Configuration& configuration, std::function<void()> process_packet,
                          Runtime& runtime);
  // Disconnects ("Failed to disconnect from SOME/IP daemon" when there was
  // no connection), leaves the binding pool and detaches the factories.
  ~AraComSomeIpBindingBase() override;

  SomeIpClientManager& GetClientManager() { return client_manager_; }

  ServiceHandleContainer FindService(std::string_view service_identifier, const ProxyIdObject* proxy_id,
                                     const InstanceIdentifier& instance) override;
  void ProcessNextPacket() override;

 protected:
  // Connects to the daemon with the log lines of the binding's start.
  bool ConnectToDaemon();

  ara_common::logging::AraComLogger logger_;

 private:
  Runtime& runtime_;
  std::function<void()> process_packet_;
  SomeIpClientManager client_manager_;
};

template <typename ResourceManager, typename SomeIpPosixType>
class AraComSomeIpBinding : public AraComSomeIpBindingBase {
 public:
  AraComSomeIpBinding(const configuration::Configuration& configuration, ResourceManager& resource_manager,
                      std::function<void()> process_packet, Runtime& runtime)
      : AraComSomeIpBindingBase(configuration, std::move(process_packet), runtime),
        resource_manager_(resource_manager) {}

  // Defined by the application's generated code: creates the proxy
  // factories and connects; answers whether the daemon was reached.
  virtual bool Initialize();

  ResourceManager& GetResourceManager() { return resource_manager_; }

 private:
  ResourceManager& resource_manager_;
};

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
