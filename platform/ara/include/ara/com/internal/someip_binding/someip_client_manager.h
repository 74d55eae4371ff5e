// The runtime's SOME/IP client manager: the connection to someipd_posix,
// the registry of proxy bindings, the list of proxy factories and the
// receiving ("reactor") thread that delivers to the bindings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ara/com/configuration/configuration.h"
#include "ara/com/internal/proxy_id_object.h"
#include "ara/com/internal/someip_binding/ara_com_someip_proxy_factory.h"
#include "ara/com/internal/someip_binding/someip_binding_interfaces.h"
#include "ara_common/logging/ara_com_logger.h"
#include "vac/container/intrusive_list.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {

class SomeIpClientManager : public AraComSomeIpBindingClientManagerInterface {
 public:
  explicit SomeIpClientManager(const configuration::Configuration& configuration);
  // Disconnects; detaches every factory still linked.
  ~SomeIpClientManager() override;

  // Connects within the configured time-out, with a temporary thread named
  // "vcsoConnReactor" trying meanwhile; then starts the receiving thread
  // (thread-driven mode). False, with "Connection Timeout.", when the
  // daemon did not accept in time.
  bool Connect();
  // False when there was no connection to end.
  bool Disconnect();
  bool IsConnected() const { return fd_.load() >= 0; }

  std::uint16_t RequestClientId() override;
  void RegisterProxyBinding(const ProxyBindingIdentity& identity,
                            std::shared_ptr<AraComSomeIpProxyInterface> binding) override;
  void DeRegisterProxyBinding(const ProxyBindingIdentity& identity) override;
  void SubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, std::uint16_t event_id) override;
  void UnsubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, std::uint16_t event_id) override;
  bool SendMethodRequest(std::uint16_t instance_id, ara_common::memory::MemoryBufferPtr buffer) override;

  // The proxy factories, in registration order.
  vac::container::IntrusiveList<AraComSomeIpProxyFactoryInterface>& GetProxyFactories() { return factories_; }

  // Discovery for the proxy type `proxy_id` (see docs/someip-runtime.md for
  // the daemon's result codes).
  ServiceHandleContainer FindService(const ProxyIdObject* proxy_id, const InstanceIdentifier& instance);

  // Polling mode: handles one frame if one is waiting.
  void ProcessNextPacket();

  // Test hook: registered bindings.
  std::size_t GetRegisteredCount() const;

 private:
  struct Answer {
    bool done = false;
    std::vector<std::uint8_t> frame;
  };

  void SendFrame(const std::vector<std::uint8_t>& frame);
  std::vector<std::uint8_t> Ask(std::vector<std::uint8_t> frame, std::uint32_t seq);
  void Receive();
  bool ReceiveOne(int timeout_ms);
  void HandleFrame(const std::uint8_t* data, std::size_t size, std::size_t real_size);
  void HandleMessage(std::uint16_t instance, const std::uint8_t* data, std::size_t size, std::size_t real_size);
  void FailPending();
  std::vector<std::shared_ptr<AraComSomeIpProxyInterface>> Bindings(std::uint16_t service, std::uint16_t instance,
                                                                     const std::uint16_t* client) const;

  configuration::Configuration configuration_;
  ara_common::logging::AraComLogger logger_;
  std::atomic<int> fd_{-1};
  int wake_pipe_[2] = {-1, -1};
  std::thread reactor_;
  std::atomic<bool> stopping_{false};
  std::mutex send_mutex_;  // one frame at a time on the socket

  mutable std::mutex mutex_;  // guards bindings_, answers_, next_seq_
  std::condition_variable answered_;
  std::map<ProxyBindingIdentity, std::shared_ptr<AraComSomeIpProxyInterface>> bindings_;
  std::map<std::uint32_t, Answer> answers_;
  std::uint32_t next_seq_ = 1;

  vac::container::IntrusiveList<AraComSomeIpProxyFactoryInterface> factories_;
};

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
