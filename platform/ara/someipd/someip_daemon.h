// someipd_posix: the SOME/IP daemon between the applications (Unix socket)
// and the vehicle (SOME/IP and SOME/IP-SD over UDP). One thread: a loop
// waiting on an epoll set of its sockets with a 50 ms tick for subscription renewal, offer expiry
// and discovery time-outs. Frames an application's socket cannot take at
// once wait in a queue of its own: responses and other frames are never
// dropped, notifications are coalesced to the newest per event.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sd_message.h"

namespace someipd {

struct ServiceConfig {
  std::uint16_t service = 0;
  std::uint8_t major = 0;
  std::map<std::uint16_t, std::uint16_t> eventgroup_of_event;
};

struct DaemonConfig {
  std::string ipc_domain = "/tmp/someipd";
  std::uint32_t ipc_port = 42;
  std::string address = "127.0.0.1";
  std::uint16_t sd_port = 30490;
  std::uint16_t data_port = 30501;
  std::string vehicle_address = "127.0.0.2";
  std::uint16_t vehicle_sd_port = 30490;
  std::uint32_t subscription_ttl = 3;  // seconds
  std::uint32_t find_wait_ms = 300;
  std::uint32_t client_id_result = 0;
  std::map<std::uint16_t, std::uint32_t> find_results;
  std::vector<ServiceConfig> services;

  // The shipped configuration: the four vehicle services, each event in
  // the eventgroup of its own id.
  static DaemonConfig Default();
  static std::string DefaultText();
  // Throws std::runtime_error naming the fault.
  static DaemonConfig Parse(const std::string& json);
  std::string SocketPath() const { return ipc_domain + "." + std::to_string(ipc_port); }
};

class Daemon {
 public:
  explicit Daemon(DaemonConfig config);
  ~Daemon();

  // Binds the sockets; false with a message on stderr when one cannot be had.
  bool Open();
  // Serves until Stop (async-signal-safe) is called.
  void Run();
  void Stop();

  // Parsing entry points, also used by the fuzz target.
  void HandleSdDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_in& from);
  void HandleDataDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_in& from);
  void HandleClientFrame(int fd, const std::uint8_t* data, std::size_t size);

 private:
  using Clock = std::chrono::steady_clock;
  using ServiceInstance = std::pair<std::uint16_t, std::uint16_t>;
  using SubscriptionKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;  // service, instance, eventgroup

  struct Offer {
    std::uint8_t major = 0;
    sockaddr_in sd{};
    sockaddr_in data{};
    Clock::time_point expires;
  };
  struct Subscription {
    enum State { kIdle, kSent, kAcked } state = kIdle;
    std::set<std::pair<int, std::uint16_t>> subscribers;  // client fd, event id
    Clock::time_point next_send;
  };
  using EventKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;  // service, instance, event
  struct QueuedFrame {
    std::vector<std::uint8_t> bytes;
    bool notification = false;
    EventKey event;  // notifications
  };
  struct ClientQueue {
    std::deque<QueuedFrame> frames;
    std::size_t other_frames = 0;     // of frames, those not notifications
    std::size_t coalesced = 0;        // notifications replaced since the queue was last empty
    std::uint32_t watched = 0;        // epoll events the set holds for this application
  };
  struct SdSender {
    std::uint16_t session = 0;
    bool reboot = false;
  };
  struct PendingFind {
    int fd;
    std::uint32_t seq;
    std::uint16_t service;
    std::uint16_t instance;
    Clock::time_point deadline;
  };

  void Accept();
  void ReadClient(int fd);
  void DropClient(int fd);
  // Makes the wait set hold what the application's queue calls for: its
  // requests unless it is held back, room in its socket while frames wait.
  void WatchClient(int fd);
  // Sends at once or queues; never drops.
  void SendFrame(int fd, const std::vector<std::uint8_t>& frame);
  // Sends at once or queues, replacing a queued notification of `event`.
  void SendNotification(int fd, const std::vector<std::uint8_t>& frame, const EventKey& event);
  void Queue(int fd, const std::vector<std::uint8_t>& frame, const EventKey* event);
  // False when the socket is full (the frame must wait).
  bool SendNow(int fd, const std::vector<std::uint8_t>& frame);
  // Sends what waits for `fd` while its socket takes it.
  void Flush(int fd);
  void SendSd(const std::vector<SdEntry>& entries, const std::vector<SdEndpoint>& options, const sockaddr_in& to);
  void SendSubscribe(const SubscriptionKey& key, Subscription& subscription, std::uint32_t ttl);
  void TellState(const SubscriptionKey& key, const Subscription& subscription, std::uint8_t state);
  // Reboot detection per SD sender (its last session id and reboot flag).
  bool SenderRebooted(const SdMessage& message, const sockaddr_in& from);
  // The subscriptions at a restarted server start over at once.
  void ServerRebooted(const sockaddr_in& from);
  void OfferReceived(const SdEntry& entry, const SdMessage& message, const sockaddr_in& from);
  void OfferEnded(const ServiceInstance& key);
  void AckReceived(const SdEntry& entry);
  void AnswerFind(const PendingFind& find);
  // Answers an application's request with an ERROR of `return_code`.
  void AnswerError(int fd, std::uint16_t instance, const someip_posix_common::someip::SomeIpMessageHeader& request,
                   std::uint8_t return_code);
  // A free client id for the application on `fd`, or 0 when all are held.
  std::uint16_t NewClientId(int fd);
  // `wanted` for the application on `fd` unless another one holds it (0).
  std::uint16_t ClaimClientId(int fd, std::uint16_t wanted);
  void Tick();
  std::uint16_t EventgroupOf(std::uint16_t service, std::uint16_t event) const;
  const ServiceConfig* FindService(std::uint16_t service) const;

  DaemonConfig config_;
  int listen_fd_ = -1;
  int sd_fd_ = -1;
  int data_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int epoll_fd_ = -1;  // the stop pipe, the listening and UDP sockets and every application
  std::set<int> clients_;
  std::map<int, ClientQueue> outgoing_;  // per application: what its socket has not taken yet
  std::set<int> unresponsive_;          // applications to disconnect after this round of the loop
  std::map<std::uint16_t, int> client_ids_;  // client id -> owning fd
  std::uint16_t next_client_id_ = 1;
  std::map<ServiceInstance, Offer> offers_;
  std::map<SubscriptionKey, Subscription> subscriptions_;
  std::vector<PendingFind> finds_;
  std::vector<std::uint8_t> client_frame_;  // receive buffer of ReadClient, kept between frames
  std::map<std::pair<std::uint32_t, std::uint16_t>, SdSender> sd_senders_;  // address, port (network order)
  std::uint16_t sd_session_ = 0;
  bool sd_rebooted_ = true;
  sockaddr_in vehicle_sd_{};
};

}  // namespace someipd
