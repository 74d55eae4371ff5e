/*
 * Keeps one Unix-socket connection to the SOME/IP daemon and carries searches, subscriptions and
 * method calls over it. Outgoing frames pass through SendFrame; calls that need an answer wait in
 * Ask under a sequence number until HandleFrame fills their slot. Incoming frames are read by a
 * reactor thread, or in polling mode by ProcessNextPacket and the waiting calls themselves, and
 * end at the registered proxy bindings. When the connection breaks, open requests are failed, and
 * client ids and subscriptions are sent again after the reconnection. mutex_ guards the
 * bookkeeping, and send_mutex_ keeps the socket from being closed during a send.
 */
#include "ara/com/internal/someip_binding/someip_client_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "ara/com/exceptions.h"
#include "someipd_ipc.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {

using ara_common::logging::Hex;
using someipd_ipc::FrameReader;
using someipd_ipc::FrameWriter;

namespace {

using someipd_ipc::kResultAccessDenied;
using someipd_ipc::kResultBackendNotAvailable;

constexpr std::chrono::milliseconds kFirstReconnectPause{100};
constexpr std::chrono::milliseconds kLongestReconnectPause{2000};
// A getter request whose response cannot come any more fails as the
// service's E_NOT_READY would (ServiceNotAvailableException).
constexpr std::uint8_t kLostRequestReturnCode = 0x04;

// Makes a single attempt and returns -1 for any failure, leaving it to the callers to try again.
// SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv; SendFrame and
// ReadFrame rely on that.
int ConnectOnce(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero: of the 108 bytes on Linux, 107
  // characters can be used. Without the test the copy below would run past the address.
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SomeIpClientManager::SomeIpClientManager(const configuration::Configuration& configuration)
    : configuration_(configuration), logger_("vcso", "Logger for SOME/IP libraries", "AraComSomeIpBindingClientManager") {
  // Non-blocking, so that Connect can read the pipe until it is empty and Disconnect cannot hang
  // on a full one. If there is no pipe both ends are -1, and only the shutdown of the socket ends
  // a wait.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

SomeIpClientManager::~SomeIpClientManager() {
  // Has to come first: it ends the reactor, which polls the pipe closed below and looks up the
  // factories cleared next.
  Disconnect();
  factories_.clear();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

bool SomeIpClientManager::Connect() {
  if (IsConnected()) return true;
  logger_.LogDebug("Connect", 71,
                   [](ara::log::LogStream& s) { s << "Waiting for connection establishment to SOME/IP daemon."; });
  const std::string path = configuration_.GetSomeIpdSocketPath();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(configuration_.GetConnectionTimeoutMs());
  std::mutex mutex;
  std::condition_variable connected;
  int fd = -1;
  bool give_up = false;
  // The daemon may come up a little after us: keep trying until the
  // time-out, on a thread of its own so that this one just waits.
  std::thread connector([&] {
    while (true) {
      int attempt = ConnectOnce(path);
      std::unique_lock<std::mutex> lock(mutex);
      if (attempt >= 0) {
        fd = attempt;
        connected.notify_all();
        return;
      }
      // Pauses 20 ms between attempts but leaves at once when the waiting side gives up. The one
      // condition variable serves both directions: fd for the waiter, give_up for this thread.
      if (connected.wait_for(lock, std::chrono::milliseconds(20), [&] { return give_up; })) return;
    }
  });
  // Linux limits thread names to 15 characters, which this one fills exactly; a longer name would
  // be refused.
  pthread_setname_np(connector.native_handle(), "vcsoConnReactor");
  {
    std::unique_lock<std::mutex> lock(mutex);
    connected.wait_until(lock, deadline, [&] { return fd >= 0; });
    give_up = true;
    connected.notify_all();
  }
  // An attempt can still succeed between the time-out and this join. Because fd is judged only
  // afterwards, such a late connection is used and not leaked.
  connector.join();
  logger_.LogDebug("Connect", 95, [](ara::log::LogStream& s) { s << "Returned from waiting."; });
  if (fd < 0) {
    logger_.LogError("Connect", 97, [](ara::log::LogStream& s) { s << "Connection Timeout."; });
    return false;
  }
  // A wake-up left from an earlier Disconnect would end the new reactor's
  // waits at once.
  char drained[16];
  while (wake_pipe_[0] >= 0 && ::read(wake_pipe_[0], drained, sizeof drained) > 0) {
  }
  // Must be reset before the reactor starts, since Receive returns at once when it finds stopping_
  // set.
  stopping_ = false;
  lost_ = false;
  reconnect_pause_ = kFirstReconnectPause;
  fd_ = fd;
  // In polling mode no thread is started, and frames are read only inside ProcessNextPacket and
  // Ask.
  if (configuration_.GetProcessingMode() == configuration::ProcessingMode::kThreadDriven) {
    reactor_ = std::thread([this] { Receive(); });
    pthread_setname_np(reactor_.native_handle(), "vcsoReactor");
  }
  return true;
}

// Ends the connection, a reconnection under way and the reactor, and fails the calls still
// waiting. False means that none of the three was there to end.
bool SomeIpClientManager::Disconnect() {
  const bool reconnecting = lost_.exchange(false);
  int fd = fd_.load();
  if (fd < 0 && !reconnecting && !reactor_.joinable()) return false;
  // Set before the wake-ups below, so that ReadFrame takes the hang-up for an intended end and not
  // for a lost connection. The shutdown wakes a wait on the socket; the byte in the pipe also
  // wakes the pause between reconnection attempts, when there is no socket.
  stopping_ = true;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (wake_pipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
  if (reactor_.joinable() && reactor_.get_id() != std::this_thread::get_id()) reactor_.join();
  // Still joinable only when Disconnect runs on the reactor itself, for instance from a binding's
  // callback. A thread cannot join itself, so it is detached and leaves Receive when it next sees
  // stopping_.
  if (reactor_.joinable()) reactor_.detach();
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Read again because the reactor may have closed the socket or opened a new one before it
    // ended. Taking send_mutex_ lets a running send finish first; otherwise the descriptor number
    // could be closed and reused under it.
    fd = fd_.exchange(-1);
  }
  if (fd >= 0) ::close(fd);
  FailPending();
  return true;
}

// Sends one frame or throws BackendNotAvailableException. A failure does not mark the connection
// as lost here; the reading side finds that out and calls ConnectionLost.
void SomeIpClientManager::SendFrame(const std::vector<std::uint8_t>& frame) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  int fd = fd_.load();
  if (fd < 0) throw BackendNotAvailableException();
  // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default end
  // the process.
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    throw BackendNotAvailableException();
  }
}

// Sends a request and returns the frame that answers its seq. It throws when the send fails, the
// time runs out or the connection goes. In thread-driven mode it must not be called on the reactor
// thread, such as from a binding's callback: only that thread reads answers, so the wait would
// last until the time-out.
std::vector<std::uint8_t> SomeIpClientManager::Ask(std::vector<std::uint8_t> frame, std::uint32_t seq) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the slot before the send, because the answer may be handled before SendFrame returns
    // and HandleFrame drops an answer that has no slot.
    answers_[seq];
  }
  try {
    SendFrame(frame);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.erase(seq);
    throw;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(configuration_.GetRequestTimeoutMs());
  std::unique_lock<std::mutex> lock(mutex_);
  bool polling = configuration_.GetProcessingMode() == configuration::ProcessingMode::kPolling;
  while (!answers_[seq].done) {
    if (polling) {
      // The caller reads the socket itself, in steps of 20 ms, and must release mutex_ because
      // HandleFrame takes it. The deadline is tested only after a step without a frame, so frames
      // already waiting are still handled.
      lock.unlock();
      bool got = ReceiveOne(20);
      lock.lock();
      if (!got && std::chrono::steady_clock::now() >= deadline) break;
    } else if (answered_.wait_until(lock, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  Answer answer = std::move(answers_[seq]);
  // From here on a late answer finds no slot and is logged and dropped by HandleFrame.
  answers_.erase(seq);
  // Judges the slot and not how the loop ended, so an answer that came just as the wait timed out
  // still counts. An empty frame can only be FailPending's mark, as HandleFrame stores frames that
  // hold at least a type and a seq.
  if (!answer.done || answer.frame.empty()) throw BackendNotAvailableException();
  return std::move(answer.frame);
}

void SomeIpClientManager::FailPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marked and not erased, since each slot belongs to the Ask waiting on it, which wakes, removes
  // it and throws.
  for (auto& entry : answers_) entry.second.done = true;  // empty frame: failed
  answered_.notify_all();
}

// Returns 0 when the answer is malformed or refuses an id; a daemon that is away or reports no
// backend is an exception instead.
std::uint16_t SomeIpClientManager::RequestClientId() {
  std::uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seq = next_seq_++;
  }
  std::vector<std::uint8_t> answer = Ask(FrameWriter(someipd_ipc::kRequestClientId).U32(seq).bytes(), seq);
  FrameReader reader(answer.data(), answer.size());
  std::uint8_t type;
  std::uint32_t echoed;
  std::uint32_t code;
  std::uint16_t client_id = 0;
  if (!reader.U8(type) || !reader.U32(echoed) || !reader.U32(code) || !reader.U16(client_id)) {
    logger_.LogError("RequestClientId", 189, [](ara::log::LogStream& s) { s << "Malformed client id answer dropped."; });
    return 0;
  }
  if (code == kResultBackendNotAvailable) throw BackendNotAvailableException();
  if (code != 0) {
    logger_.LogError("RequestClientId", 194, [&](ara::log::LogStream& s) {
      s << "Client id request failed with return code 0x" << Hex(code) << ".";
      if (code == someipd_ipc::kResultNoClientIdFree) s << " The SOME/IP daemon has no client id free.";
    });
    return 0;
  }
  if (client_id != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered so that Rejoin can claim the same id on a new connection; the binding is
    // registered under it and its requests carry it.
    client_ids_.insert(client_id);
  }
  return client_id;
}

void SomeIpClientManager::ReleaseClientId(std::uint16_t client_id) {
  if (client_id == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This erase decides whether anything is sent: an unknown id or a second release ends here.
    // The id's requests in flight are then forgotten, so that a later connection loss does not
    // report them as failed.
    if (client_ids_.erase(client_id) == 0) return;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      it = std::get<2>(it->first) == client_id ? in_flight_.erase(it) : std::next(it);
    }
  }
  try {
    SendFrame(FrameWriter(someipd_ipc::kReleaseClientId).U16(client_id).bytes());
  } catch (const BackendNotAvailableException&) {
    // No daemon: the id went with the connection, or a new connection has
    // not claimed it again.
  }
}

void SomeIpClientManager::RegisterProxyBinding(const ProxyBindingIdentity& identity,
                                               std::shared_ptr<AraComSomeIpProxyInterface> binding) {
  // Only logged, because the map entry does not depend on a connection: Bindings finds it as soon
  // as frames arrive.
  if (!IsConnected()) {
    logger_.LogError("RegisterProxyBinding", 204,
                     [](ara::log::LogStream& s) { s << "SOME/IP daemon not connected; binding registered locally."; });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone, so for a duplicate of service, instance and client id
  // the first binding stays in place.
  if (!bindings_.emplace(identity, std::move(binding)).second) {
    logger_.LogError("RegisterProxyBinding", 209, [&](ara::log::LogStream& s) {
      s << "Proxy binding (0x" << Hex(std::get<0>(identity)) << ", 0x" << Hex(std::get<1>(identity)) << ", 0x"
        << Hex(std::get<2>(identity)) << ") is already registered.";
    });
  }
}

void SomeIpClientManager::DeRegisterProxyBinding(const ProxyBindingIdentity& identity) {
  // Declared outside the locked block so that it outlives the lock. A binding whose destructor
  // calls back into the manager, for example to release its client id, would otherwise deadlock on
  // mutex_.
  std::shared_ptr<AraComSomeIpProxyInterface> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = bindings_.find(identity);
    if (found == bindings_.end()) {
      logger_.LogError("DeRegisterProxyBinding", 220, [&](ara::log::LogStream& s) {
        s << "Proxy binding (0x" << Hex(std::get<0>(identity)) << ", 0x" << Hex(std::get<1>(identity)) << ", 0x"
          << Hex(std::get<2>(identity)) << ") is not registered.";
      });
      return;
    }
    released = std::move(found->second);
    bindings_.erase(found);
  }
  // `released` may be the last owner: the binding goes here, outside the lock.
}

void SomeIpClientManager::SubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, std::uint16_t event_id) {
  // Noted first: while the daemon is away the send throws, and the next
  // connection subscribes it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.insert(EventKey(service_id, instance_id, event_id));
  }
  SendFrame(FrameWriter(someipd_ipc::kSubscribe).U16(service_id).U16(instance_id).U16(event_id).bytes());
}

void SomeIpClientManager::UnsubscribeEvent(std::uint16_t service_id, std::uint16_t instance_id, std::uint16_t event_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out before the send, so that this entry is gone from the next Rejoin even when the
    // daemon is away and the send throws.
    auto found = subscriptions_.find(EventKey(service_id, instance_id, event_id));
    if (found != subscriptions_.end()) subscriptions_.erase(found);
  }
  SendFrame(FrameWriter(someipd_ipc::kUnsubscribe).U16(service_id).U16(instance_id).U16(event_id).bytes());
}

// False means a null buffer only; a failed send throws. A buffer without a readable header is
// still sent but not tracked, so a connection loss produces no error response for it.
bool SomeIpClientManager::SendMethodRequest(std::uint16_t instance_id, ara_common::memory::MemoryBufferPtr buffer) {
  if (!buffer) return false;
  SomeIpMessageHeader header;
  const bool readable = someip_posix_common::someip::ReadHeader(buffer->data(), buffer->size(), header);
  const RequestKey key(header.service_id_, instance_id, header.client_id_, header.session_id_);
  if (readable) {
    // Noted before it goes: the response may come before send returns.
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_[key] = header.method_id_;
  }
  try {
    SendFrame(FrameWriter(someipd_ipc::kMessage).U16(instance_id).Bytes(buffer->data(), buffer->size()).bytes());
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exception already tells the caller. An entry left behind would make FailRequestsInFlight
    // report the same request a second time.
    if (readable) in_flight_.erase(key);
    throw;
  }
  return true;
}

ServiceHandleContainer SomeIpClientManager::FindService(const ProxyIdObject* proxy_id, const InstanceIdentifier& instance) {
  logger_.LogDebug("FindService", 246, [](ara::log::LogStream& s) { s << "FindService"; });
  ServiceHandleContainer handles;
  AraComSomeIpProxyFactoryInterface* factory =
      factories_.FindIf([proxy_id](AraComSomeIpProxyFactoryInterface& f) { return f.GetProxyId() == proxy_id; });
  // The factory supplies the service id to ask for and goes into each handle, so without one the
  // daemon is not asked at all.
  if (factory == nullptr) return handles;
  const std::uint16_t service = factory->GetSomeIpServiceId();
  const std::uint16_t wanted = instance.IsAny() ? someipd_ipc::kAnyInstance : instance.GetInstanceId();
  std::uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seq = next_seq_++;
  }
  std::vector<std::uint8_t> answer =
      Ask(FrameWriter(someipd_ipc::kFindService).U32(seq).U16(service).U16(wanted).bytes(), seq);
  FrameReader reader(answer.data(), answer.size());
  std::uint8_t type;
  std::uint32_t echoed;
  std::uint32_t code;
  std::uint16_t count = 0;
  // An answer too short to hold a code gets a non-zero one, so that it cannot pass for success
  // with an empty list.
  if (!reader.U8(type) || !reader.U32(echoed) || !reader.U32(code)) code = 0xFFFFFFFF;
  if (code == kResultBackendNotAvailable) throw BackendNotAvailableException();
  if (code == kResultAccessDenied) {
    logger_.LogError("FindService", 266, [&](ara::log::LogStream& s) {
      s << "FindService request (0x" << Hex(service) << ", 0x" << Hex(wanted)
        << ") denied by identity and access management.";
    });
    throw IamAccessDeniedException("FindService");
  }
  if (code != 0) {
    logger_.LogError("FindService", 273, [&](ara::log::LogStream& s) {
      s << "FindService request failed with return code 0x" << Hex(code)
        << ". Returning an empty list of offered service instances.";
    });
    return handles;
  }
  if (!reader.U16(count)) count = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t found;
    // Stops when the frame holds fewer ids than its count says, and keeps the handles read so far.
    if (!reader.U16(found)) break;
    // A search for any instance gives one handle per id, so ids 1 and 3 yield two handles. A
    // search for a given instance keeps the caller's own identifier.
    handles.emplace_back(instance.IsAny() ? InstanceIdentifier(found) : instance, factory);
  }
  if (handles.empty()) {
    logger_.LogDebug("FindService", 286,
                     [](ara::log::LogStream& s) { s << "FindService request returned without found service instances."; });
  }
  return handles;
}

std::size_t SomeIpClientManager::GetRegisteredCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bindings_.size();
}

// Body of the reactor thread. With a socket it blocks for frames; without one it either ends or
// waits for the next reconnection attempt. Callbacks of the bindings run on this thread, so a slow
// one holds up all further frames.
void SomeIpClientManager::Receive() {
  // Kept for the reactor's life and not cleared: a frame is read into it
  // before any of it is looked at.
  const std::size_t capacity = ReceiveCapacity();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  while (!stopping_) {
    const int fd = fd_.load();
    if (fd >= 0) {
      // Frames that came while one was handled are taken without a wait.
      if (ReceiveOne(-1, buffer.get(), capacity)) {
        // Ends when the socket is empty, and also when a callback has disconnected or the
        // connection was lost, both of which change fd_.
        while (!stopping_ && fd_.load() == fd && ReadFrame(fd, buffer.get(), capacity)) {
        }
      }
      continue;
    }
    // ConnectionLost runs on this same thread and sets lost_ before it returns, so a missing
    // socket without lost_ means that Disconnect took it.
    if (!lost_) return;
    // The daemon went: wait the pause (Disconnect wakes us), then try again.
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(next_reconnect_ - std::chrono::steady_clock::now());
    pollfd wake = {wake_pipe_[0], POLLIN, 0};
    // Without a wake pipe poll gets no descriptors and is a plain sleep; Disconnect then waits out
    // the pause, which is 2 seconds at most.
    if (pause.count() > 0 && ::poll(&wake, wake_pipe_[0] >= 0 ? 1 : 0, static_cast<int>(pause.count())) > 0) return;
    if (stopping_) return;
    ReconnectOnce();
  }
}

// The counterpart of Receive for polling mode: each call makes at most one reconnection attempt,
// if its time has come, and reads at most one frame without waiting for it.
void SomeIpClientManager::ProcessNextPacket() {
  if (fd_.load() < 0 && lost_ && std::chrono::steady_clock::now() >= next_reconnect_) ReconnectOnce();
  ReceiveOne(0);
}

void SomeIpClientManager::ConnectionLost(int fd) {
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    // Leaves when fd_ has moved on, so that a loss noticed twice, or after a Disconnect, closes
    // the descriptor once. A second close could hit an unrelated file that was given the same
    // number.
    if (fd_.load() != fd) return;
    fd_ = -1;
  }
  ::close(fd);
  logger_.LogError("Receive", 312, [](ara::log::LogStream& s) { s << "Connection to SOME/IP daemon lost."; });
  reconnect_pause_ = kFirstReconnectPause;
  next_reconnect_ = std::chrono::steady_clock::now() + reconnect_pause_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answers to these claims cannot come on another connection; Rejoin makes new ones.
    reclaims_.clear();
  }
  // Set after next_reconnect_, because ProcessNextPacket looks at that time as soon as it sees
  // lost_.
  lost_ = true;
  // With fd_ already -1 no tracked request slips through: one sent earlier was noted before its
  // send and is failed here, and a later one throws in SendFrame.
  FailPending();
  FailRequestsInFlight();
  // The subscriptions wait for the daemon: pending until it is back.
  std::vector<EventKey> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events.assign(subscriptions_.begin(), subscriptions_.end());
  }
  for (const EventKey& event : events) {
    for (const auto& binding : Bindings(std::get<0>(event), std::get<1>(event), nullptr)) {
      binding->HandleEventSubscriptionStateUpdate(std::get<2>(event), SubscriptionState::kSubscriptionPending);
    }
  }
}

bool SomeIpClientManager::ReconnectOnce() {
  int fd = ConnectOnce(configuration_.GetSomeIpdSocketPath());
  if (fd < 0) {
    // The pause starts at 100 ms after a loss and doubles with each failure: 200, 400, 800, 1600,
    // then 2000 because 3200 is over the limit.
    reconnect_pause_ = std::min(reconnect_pause_ * 2, kLongestReconnectPause);
    next_reconnect_ = std::chrono::steady_clock::now() + reconnect_pause_;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    fd_ = fd;
  }
  lost_ = false;
  reconnect_pause_ = kFirstReconnectPause;
  logger_.LogInfo("Receive", 330, [](ara::log::LogStream& s) { s << "Connection to SOME/IP daemon established again."; });
  Rejoin();
  return true;
}

// Runs on the thread that reads the socket, so it cannot wait for answers as Ask does. Each claim
// is noted in reclaims_ under its seq, and HandleFrame checks the answer when it comes. The frames
// are collected under mutex_ but sent after its release, since a send may block.
void SomeIpClientManager::Rejoin() {
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint16_t id : client_ids_) {
      const std::uint32_t seq = next_seq_++;
      reclaims_[seq] = id;
      frames.push_back(FrameWriter(someipd_ipc::kRequestClientId).U32(seq).U16(id).bytes());
    }
    // upper_bound jumps past equal entries: A, A, B gives one subscribe frame for A and one for B.
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); it = subscriptions_.upper_bound(*it)) {
      frames.push_back(FrameWriter(someipd_ipc::kSubscribe).U16(std::get<0>(*it)).U16(std::get<1>(*it)).U16(std::get<2>(*it)).bytes());
    }
  }
  try {
    for (const auto& frame : frames) SendFrame(frame);
  } catch (const BackendNotAvailableException&) {
    // Gone again: the receiving side notices and starts over.
  }
}

// Gives each lost request an ERROR message made up here, so that the binding completes it through
// the same HandleMethodResponse as a real reply.
void SomeIpClientManager::FailRequestsInFlight() {
  std::map<RequestKey, std::uint16_t> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the map in one step makes each request fail once and leaves mutex_ free for the
    // callbacks below.
    failed.swap(in_flight_);
  }
  for (const auto& request : failed) {
    SomeIpMessageHeader header;
    header.service_id_ = std::get<0>(request.first);
    header.method_id_ = request.second;
    // In SOME/IP the length field counts the header bytes that follow it plus the payload; there
    // is no payload here.
    header.length_ = someip_posix_common::someip::kHeaderLengthCovered;
    header.client_id_ = std::get<2>(request.first);
    header.session_id_ = std::get<3>(request.first);
    header.message_type_ = someip_posix_common::someip::kError;
    header.return_code_ = kLostRequestReturnCode;
    std::vector<std::uint8_t> bytes(someip_posix_common::someip::kHeaderSize);
    someip_posix_common::someip::WriteHeader(header, bytes.data());
    for (const auto& binding : Bindings(header.service_id_, std::get<1>(request.first), &header.client_id_)) {
      logger_.LogError("Receive", 360, [&](ara::log::LogStream& s) {
        s << "Request of service 0x" << Hex(header.service_id_) << ", method 0x" << Hex(header.method_id_)
          << ", session 0x" << Hex(header.session_id_) << " failed: its response cannot come.";
      });
      binding->HandleMethodResponse(header, Deserializer(bytes, someip_posix_common::someip::kHeaderSize));
    }
  }
}

std::size_t SomeIpClientManager::ReceiveCapacity() const {
  // The setting limits the SOME/IP message itself. The overhead makes room for the frame's own
  // fields, so that a message of exactly that size, 65536 bytes by default, still arrives whole.
  return configuration_.GetReceiveBufferSize() + someipd_ipc::kMessageFrameOverhead;
}

bool SomeIpClientManager::ReceiveOne(int timeout_ms) {
  // Not cleared: a frame is read into it before any of it is looked at.
  const std::size_t capacity = ReceiveCapacity();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  return ReceiveOne(timeout_ms, buffer.get(), capacity);
}

// True only when a frame was read, even a malformed one; a time-out, a wake-up, a stop and a lost
// connection give false. The time-out goes to poll as it is: -1 waits without limit, 0 only looks.
bool SomeIpClientManager::ReceiveOne(int timeout_ms, std::uint8_t* buffer, std::size_t capacity) {
  int fd = fd_.load();
  if (fd < 0) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  int ready = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, timeout_ms);
  if (ready <= 0 || stopping_) return false;
  // A hang-up or error goes on to ReadFrame as well, whose recv then finds the loss and starts
  // ConnectionLost.
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  return ReadFrame(fd, buffer, capacity);
}

bool SomeIpClientManager::ReadFrame(int fd, std::uint8_t* buffer, std::size_t capacity) {
  // A frame larger than the receive buffer is cut; MSG_TRUNC tells its size,
  // so that the bindings learn of the overflow with the header alone.
  ssize_t size = ::recv(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
  if (size <= 0) {
    // Zero means that the daemon closed its end. An empty socket or an interrupted call is no
    // loss: the inner loop of Receive regularly ends on EAGAIN.
    if (!stopping_ && (size == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))) ConnectionLost(fd);
    return false;
  }
  std::size_t real_size = static_cast<std::size_t>(size);
  HandleFrame(buffer, real_size < capacity ? real_size : capacity, real_size);
  return true;
}

// Copies the matching pointers so that callers can run callbacks without mutex_, which a callback
// needs when it calls the manager. The copies also keep a binding alive that is deregistered
// meanwhile. A null client matches the bindings of all clients.
std::vector<std::shared_ptr<AraComSomeIpProxyInterface>> SomeIpClientManager::Bindings(std::uint16_t service,
                                                                                       std::uint16_t instance,
                                                                                       const std::uint16_t* client) const {
  std::vector<std::shared_ptr<AraComSomeIpProxyInterface>> found;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : bindings_) {
    if (std::get<0>(entry.first) == service && std::get<1>(entry.first) == instance &&
        (client == nullptr || std::get<2>(entry.first) == *client)) {
      found.push_back(entry.second);
    }
  }
  return found;
}

// Within the switch a return means the frame was dealt with, and a break leads to the
// malformed-frame log at the end. size is what the buffer holds and real_size what the daemon
// sent; they differ only for a cut frame.
void SomeIpClientManager::HandleFrame(const std::uint8_t* data, std::size_t size, std::size_t real_size) {
  FrameReader reader(data, size);
  std::uint8_t type = 0;
  reader.U8(type);
  switch (type) {
    case someipd_ipc::kClientIdAnswer:
    case someipd_ipc::kFindServiceAnswer: {
      std::uint32_t seq;
      if (!reader.U32(seq)) break;
      std::lock_guard<std::mutex> lock(mutex_);
      auto reclaim = reclaims_.find(seq);
      // Claims made by Rejoin have no caller waiting in Ask, so they are settled here before
      // answers_ is searched. Both take their seq from next_seq_, which keeps them apart.
      if (type == someipd_ipc::kClientIdAnswer && reclaim != reclaims_.end()) {
        const std::uint16_t claimed = reclaim->second;
        reclaims_.erase(reclaim);
        std::uint32_t code = 0;
        std::uint16_t granted = 0;
        if (!reader.U32(code) || !reader.U16(granted) || code != 0 || granted != claimed) {
          logger_.LogError("Receive", 345, [&](ara::log::LogStream& s) {
            s << "Client id 0x" << Hex(claimed) << " not granted again after the reconnection (return code 0x"
              << Hex(code) << "): its binding's requests are refused.";
          });
        }
        return;
      }
      auto pending = answers_.find(seq);
      if (pending == answers_.end()) {
        logger_.LogError("Receive", 345, [&](ara::log::LogStream& s) { s << "Answer " << seq << " matches no request."; });
        return;
      }
      pending->second.frame.assign(data, data + size);
      pending->second.done = true;
      answered_.notify_all();
      return;
    }
    case someipd_ipc::kSubscriptionState: {
      std::uint16_t service;
      std::uint16_t instance;
      std::uint16_t event;
      std::uint8_t state;
      // The state is checked against 2 before the cast below turns it into a SubscriptionState.
      if (!reader.U16(service) || !reader.U16(instance) || !reader.U16(event) || !reader.U8(state) || state > 2) break;
      // The frame names no client, so each binding of this service and instance is told.
      for (const auto& binding : Bindings(service, instance, nullptr)) {
        binding->HandleEventSubscriptionStateUpdate(event, static_cast<SubscriptionState>(state));
      }
      return;
    }
    case someipd_ipc::kServiceUpdate: {
      std::uint16_t service;
      std::uint16_t instance;
      std::uint8_t offered;
      if (!reader.U16(service) || !reader.U16(instance) || !reader.U8(offered)) break;
      AraComSomeIpProxyFactoryInterface* factory = factories_.FindIf(
          [service](AraComSomeIpProxyFactoryInterface& f) { return f.GetSomeIpServiceId() == service; });
      if (factory != nullptr) factory->PostServiceInstanceUpdate();
      return;
    }
    case someipd_ipc::kMessage: {
      std::uint16_t instance;
      if (!reader.U16(instance)) break;
      // Subtracts the frame fields already read, to get the full size of the message. If a 15-byte
      // frame was cut to 10, the type and instance take 3, 7 message bytes are left, and the real
      // size is 15 - 3 = 12; 12 over 7 tells HandleMessage of the overflow.
      HandleMessage(instance, reader.Rest(), reader.RestSize(), real_size - (size - reader.RestSize()));
      return;
    }
    default:
      break;
  }
  logger_.LogError("Receive", 380, [&](ara::log::LogStream& s) {
    s << "Malformed frame of type " << static_cast<unsigned>(type) << " (" << real_size << " bytes) dropped.";
  });
}

void SomeIpClientManager::HandleMessage(std::uint16_t instance, const std::uint8_t* data, std::size_t size,
                                        std::size_t real_size) {
  SomeIpMessageHeader header;
  if (!someip_posix_common::someip::ReadHeader(data, size, header)) {
    logger_.LogError("Receive", 389, [&](ara::log::LogStream& s) {
      s << "SOME/IP message of " << real_size << " bytes is shorter than its header. Dropped.";
    });
    return;
  }
  const bool overflow = real_size > size;
  // The length field describes the whole message and would never match a cut one, so an overflow
  // skips this test and goes on with the header alone.
  if (!overflow && !someip_posix_common::someip::LengthMatches(header, size)) {
    logger_.LogError("Receive", 396, [&](ara::log::LogStream& s) {
      s << "SOME/IP message length field " << header.length_ << " disagrees with its " << size << " bytes. Dropped.";
    });
    return;
  }
  const bool notification = header.message_type_ == someip_posix_common::someip::kNotification;
  const bool response = header.message_type_ == someip_posix_common::someip::kResponse ||
                        header.message_type_ == someip_posix_common::someip::kError;
  if (!notification && !response) {
    logger_.LogError("Receive", 405, [&](ara::log::LogStream& s) {
      s << "SOME/IP message type 0x" << Hex(header.message_type_) << " not expected by a client. Dropped.";
    });
    return;
  }
  if (response) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Done before the delivery and for an overflowing response too: the request has been answered,
    // and a later connection loss must not fail it again.
    in_flight_.erase(RequestKey(header.service_id_, instance, header.client_id_, header.session_id_));
  }
  // A notification goes to all bindings of the service instance, a response only to the one whose
  // client id it carries. With clients 1 and 2 registered, a response for 2 reaches one binding
  // and an event reaches both.
  auto targets = Bindings(header.service_id_, instance, notification ? nullptr : &header.client_id_);
  if (targets.empty()) {
    logger_.LogError("Receive", 412, [&](ara::log::LogStream& s) {
      s << "No proxy binding for service 0x" << Hex(header.service_id_) << ", instance 0x" << Hex(instance)
        << ", client 0x" << Hex(header.client_id_) << ". Message dropped.";
    });
    return;
  }
  for (const auto& binding : targets) {
    // The payload is incomplete, so the binding gets the header only, through the handler for its
    // kind of message.
    if (overflow) {
      if (notification) {
        binding->HandleEventNotificationBufferOverflow(header);
      } else {
        binding->HandleMethodResponseBufferOverflow(header);
      }
      continue;
    }
    // Built anew for each binding, because the payload is moved into the handler and one
    // notification may have several takers. Reading starts after the header.
    Deserializer payload(std::vector<std::uint8_t>(data, data + size), someip_posix_common::someip::kHeaderSize);
    if (notification) {
      binding->HandleEventNotification(header, std::move(payload));
    } else {
      binding->HandleMethodResponse(header, std::move(payload));
    }
  }
}

}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
