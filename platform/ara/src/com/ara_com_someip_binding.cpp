/*
 * Passes the runtime's connect, find and packet calls for the SOME/IP binding on to one client
 * manager, and keeps the order of teardown in its destructor.
 */
#include "ara/com/internal/someip_binding/ara_com_someip_binding.h"

#include "ara/com/runtime.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {

AraComSomeIpBindingBase::AraComSomeIpBindingBase(const configuration::Configuration& configuration,
                                                 std::function<void()> process_packet, Runtime& runtime)
    : logger_("vcso", "Logger for SOME/IP libraries", "AraComSomeIpBinding"),
      runtime_(runtime),
      process_packet_(std::move(process_packet)),
      client_manager_(configuration) {}

// Disconnect comes first because it ends the receiving thread, which looks up the proxy factories
// cleared last. It returns false when there was no socket, no reconnection under way and no
// thread, so a binding that never got a connection logs the error here.
AraComSomeIpBindingBase::~AraComSomeIpBindingBase() {
  if (!client_manager_.Disconnect()) {
    logger_.LogError("~AraComSomeIpBinding", 21,
                     [](ara::log::LogStream& s) { s << "Failed to disconnect from SOME/IP daemon"; });
  }
  runtime_.GetBindingPool().RemoveBinding(*this);
  client_manager_.GetProxyFactories().clear();
}

bool AraComSomeIpBindingBase::ConnectToDaemon() { return client_manager_.Connect(); }

ServiceHandleContainer AraComSomeIpBindingBase::FindService(std::string_view, const ProxyIdObject* proxy_id,
                                                            const InstanceIdentifier& instance) {
  return client_manager_.FindService(proxy_id, instance);
}

void AraComSomeIpBindingBase::ProcessNextPacket() { client_manager_.ProcessNextPacket(); }

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
