// The runtime's SOME/IP client manager: the connection to someipd_posix,
// the registry of proxy bindings, the list of proxy factories and the
// receiving ("reactor") thread that delivers to the bindings. When the
// daemon goes away the reactor connects again, with a pause growing from
// 0.1 s to 2 s, and then claims its client ids and subscriptions anew.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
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
  // Ends the connection (or the attempts to get it back) and the receiving
  // thread. False when there was no connection to end.
  bool Disconnect();
  bool IsConnected() const { return fd_.load() >= 0; }

  std::uint16_t RequestClientId() override;
  void ReleaseClientId(std::uint16_t client_id) override;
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

  // Polling mode: handles one frame if one is waiting (or, with the
  // connection lost, tries to connect again once the pause is over).
  void ProcessNextPacket();

  // Test hook: registered bindings.
  std::size_t GetRegisteredCount() const;

 private:
  struct Answer {
    bool done = false;
    std::vector<std::uint8_t> frame;
  };

  // (service, instance, client id, session id) of a getter request sent.
  using RequestKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;
  using EventKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;  // service, instance, event

  void SendFrame(const std::vector<std::uint8_t>& frame);
  std::vector<std::uint8_t> Ask(std::vector<std::uint8_t> frame, std::uint32_t seq);
  void Receive();
  // Waits at most `timeout_ms` for a frame and handles it; false when none
  // came (or the connection went). The first form reads into a buffer of its
  // own, the second into the caller's of `capacity` bytes.
  bool ReceiveOne(int timeout_ms);
  bool ReceiveOne(int timeout_ms, std::uint8_t* buffer, std::size_t capacity);
  // Handles a frame waiting on `fd` without waiting; false when none is.
  bool ReadFrame(int fd, std::uint8_t* buffer, std::size_t capacity);
  // The receive buffer's size: the configured message size and the frame's
  // own bytes.
  std::size_t ReceiveCapacity() const;
  void ConnectionLost(int fd);
  bool ReconnectOnce();
  void Rejoin();
  void FailRequestsInFlight();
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

  // guards bindings_, answers_, next_seq_, client_ids_, subscriptions_,
  // reclaims_, in_flight_
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<ProxyBindingIdentity, std::shared_ptr<AraComSomeIpProxyInterface>> bindings_;
  std::map<std::uint32_t, Answer> answers_;
  std::uint32_t next_seq_ = 1;
  // What a new connection must ask for again: the ids the daemon handed out
  // and not yet given back, the events subscribed (once per subscriber).
  std::set<std::uint16_t> client_ids_;
  std::multiset<EventKey> subscriptions_;
  std::map<std::uint32_t, std::uint16_t> reclaims_;  // seq of a claim -> the id claimed
  // Getter requests without a response yet (value: method id): when the
  // connection goes their response cannot come, and they fail.
  std::map<RequestKey, std::uint16_t> in_flight_;

  // Reconnection: set when the connection was lost and not ended by
  // Disconnect; the pause and the time of the next attempt belong to the
  // receiving thread (or, polling, to ProcessNextPacket's caller).
  std::atomic<bool> lost_{false};
  std::chrono::milliseconds reconnect_pause_{100};
  std::chrono::steady_clock::time_point next_reconnect_;

  vac::container::IntrusiveList<AraComSomeIpProxyFactoryInterface> factories_;
};

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
