/*
 * Relays SOME/IP between applications on a local SOCK_SEQPACKET socket and a vehicle reached over
 * UDP. One epoll loop in Run() drives it: application frames go through HandleClientFrame, SD
 * datagrams through HandleSdDatagram and SOME/IP messages through HandleDataDatagram, while Tick
 * handles what is due by time. The offers learned from SD tie these together: they give the
 * address a request is sent to, the instance a received message belongs to, and the moment a
 * subscription can be made. Outgoing frames pass through a queue per application, so a slow reader
 * does not block the loop. Open() has to succeed before Run(), and Stop() ends the loop through a
 * pipe.
 */
#include "someip_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "someip_posix_common/someip/someip_message_header.h"
#include "someipd_ipc.h"

namespace someipd {

namespace {

using someip_posix_common::someip::SomeIpMessageHeader;
using someipd_ipc::FrameReader;
using someipd_ipc::FrameWriter;

// Frames other than notifications queued for an application before the
// daemon stops reading its requests, and frames queued in all before it
// counts as not reading at all and is disconnected (it connects again, and
// its getters still waiting fail there).
constexpr std::size_t kBackPressureFrames = 64;
constexpr std::size_t kMostQueuedFrames = 4096;

// Datagrams taken from a UDP socket per call, each up to the largest UDP
// payload; ready sockets taken per wait (the rest are still ready at the
// next).
constexpr std::size_t kDatagramsPerRead = 16;
// An IPv4 UDP payload is at most 65507 bytes, so a slot of this size never cuts a datagram short.
constexpr std::size_t kLargestDatagram = 65536;
constexpr int kEventsPerWait = 64;

// SOME/IP return codes of the errors the daemon answers itself.
constexpr std::uint8_t kReturnCodeUnknownService = 0x02;
// Answered when the service is offered but sendto() did not take the request.
constexpr std::uint8_t kReturnCodeNotReady = 0x04;
constexpr std::uint8_t kReturnCodeWrongProtocolVersion = 0x07;
constexpr std::uint8_t kReturnCodeWrongInterfaceVersion = 0x08;

// Declared apart from the definition to carry the format attribute, which lets the compiler check
// the arguments against the format string. Text beyond 511 characters is cut off by vsnprintf.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "someipd_posix: %s\n", text);
}

// Base 0 lets the prefix choose the number system: "0x601C" and "24604" give the same id, while a
// leading 0 means octal, so "010" is 8.
std::uint16_t HexNumber(const std::string& text, const char* what) {
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // Comparing lengths refuses trailing characters: "0x10zz" converts to 16 but uses 4 of its 6
  // characters. A negative text such as "-1" wraps to a huge unsigned value and fails the range
  // check.
  if (used != text.size() || value > 0xFFFF) throw std::runtime_error(std::string(what) + " \"" + text + "\" is no 16-bit number");
  return static_cast<std::uint16_t>(value);
}

// Takes the port in host order and gives both fields in network order. Only dotted IPv4 text is
// accepted, no host names; anything else throws, which for the vehicle's address happens already
// in the Daemon constructor.
sockaddr_in Address(const std::string& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) throw std::runtime_error("bad IPv4 address " + address);
  return out;
}

// Both sides hold network byte order, so the raw fields can be compared without converting them.
bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Gives a non-blocking socket, or -1 with nothing left open.
int BindUdp(const sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DaemonConfig DaemonConfig::Default() { return Parse(DefaultText()); }

// In "eventgroups" the key is an event id and the value the eventgroup it belongs to. The text has
// to keep its "services": Parse() falls back on them for a configuration that has none.
std::string DaemonConfig::DefaultText() {
  return R"({
  "ipc_domain": "/tmp/someipd",
  "ipc_port": 42,
  "address": "127.0.0.1",
  "sd_port": 30490,
  "data_port": 30501,
  "vehicle_address": "127.0.0.2",
  "vehicle_sd_port": 30490,
  "subscription_ttl": 3,
  "find_wait_ms": 300,
  "client_id_result": 0,
  "find_results": {},
  "services": [
    {"service": "0x601C", "major": 3, "eventgroups": {"0xC010": "0xC010", "0xC020": "0xC020", "0xC030": "0xC030"}},
    {"service": "0x6017", "major": 3, "eventgroups": {"0xC010": "0xC010", "0xC020": "0xC020", "0xC030": "0xC030",
      "0xC040": "0xC040", "0xC050": "0xC050", "0xC060": "0xC060", "0xC070": "0xC070"}},
    {"service": "0x601B", "major": 3, "eventgroups": {"0xC010": "0xC010", "0xC020": "0xC020"}},
    {"service": "0x6050", "major": 2, "eventgroups": {"0xC010": "0xC010", "0xC020": "0xC020", "0xC030": "0xC030"}}
  ]
}
)";
}

// Keys that are absent keep the values DaemonConfig starts with, and unknown keys are ignored.
// Poco's exceptions are turned into std::runtime_error, the type the checks here throw themselves,
// so a caller has one kind of error to catch.
DaemonConfig DaemonConfig::Parse(const std::string& json) {
  DaemonConfig config;
  try {
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr root = parser.parse(json).extract<Poco::JSON::Object::Ptr>();
    // Reads as signed first, so that -1 is refused instead of wrapping to a large number. A number
    // written as a string, such as "42" in quotes, is refused too.
    auto number = [&root](const char* key, std::uint64_t fallback, std::uint64_t max) -> std::uint64_t {
      if (!root->has(key)) return fallback;
      Poco::Dynamic::Var value = root->get(key);
      if (!value.isInteger() || value.convert<long long>() < 0 || static_cast<std::uint64_t>(value.convert<long long>()) > max) {
        throw std::runtime_error(std::string("\"") + key + "\" must be a whole number up to " + std::to_string(max));
      }
      return static_cast<std::uint64_t>(value.convert<long long>());
    };
    if (root->has("ipc_domain")) config.ipc_domain = root->getValue<std::string>("ipc_domain");
    config.ipc_port = static_cast<std::uint32_t>(number("ipc_port", config.ipc_port, 0xFFFFFFFF));
    if (root->has("address")) config.address = root->getValue<std::string>("address");
    config.sd_port = static_cast<std::uint16_t>(number("sd_port", config.sd_port, 0xFFFF));
    config.data_port = static_cast<std::uint16_t>(number("data_port", config.data_port, 0xFFFF));
    if (root->has("vehicle_address")) config.vehicle_address = root->getValue<std::string>("vehicle_address");
    config.vehicle_sd_port = static_cast<std::uint16_t>(number("vehicle_sd_port", config.vehicle_sd_port, 0xFFFF));
    // The TTL field of an SD entry has 24 bits, hence the limit of 0xFFFFFF.
    config.subscription_ttl = static_cast<std::uint32_t>(number("subscription_ttl", config.subscription_ttl, 0xFFFFFF));
    // A TTL of 0 in a subscribe entry means unsubscribe, and SendSubscribe treats it that way, so
    // with 0 no subscription could ever be made.
    if (config.subscription_ttl == 0) throw std::runtime_error("\"subscription_ttl\" must be at least 1");
    config.find_wait_ms = static_cast<std::uint32_t>(number("find_wait_ms", config.find_wait_ms, 60000));
    config.client_id_result = static_cast<std::uint32_t>(number("client_id_result", 0, 0xFFFFFFFF));
    if (root->has("find_results")) {
      Poco::JSON::Object::Ptr results = root->getObject("find_results");
      if (results.isNull()) throw std::runtime_error("\"find_results\" must be an object");
      // Maps a service id to the result code its finds are answered with. A code other than 0
      // makes HandleClientFrame answer at once, without looking at offers or asking the vehicle; 0
      // is the same as no entry.
      for (const auto& entry : *results) {
        if (!entry.second.isInteger()) throw std::runtime_error("find result of " + entry.first + " must be a number");
        config.find_results[HexNumber(entry.first, "service")] = static_cast<std::uint32_t>(entry.second.convert<long long>());
      }
    }
    // An array that is present but empty is kept as it is. FindService then finds nothing, and
    // messages and offers pass without a check of their major version.
    if (root->has("services")) {
      Poco::JSON::Array::Ptr services = root->getArray("services");
      if (services.isNull()) throw std::runtime_error("\"services\" must be an array");
      for (std::size_t i = 0; i < services->size(); ++i) {
        Poco::JSON::Object::Ptr service = services->getObject(static_cast<unsigned>(i));
        if (service.isNull()) throw std::runtime_error("each service must be an object");
        ServiceConfig entry;
        entry.service = HexNumber(service->getValue<std::string>("service"), "service");
        entry.major = static_cast<std::uint8_t>(service->getValue<int>("major"));
        Poco::JSON::Object::Ptr groups = service->getObject("eventgroups");
        // The eventgroups may be left out: EventgroupOf takes an event without an entry as its own
        // eventgroup.
        if (!groups.isNull()) {
          for (const auto& group : *groups) {
            entry.eventgroup_of_event[HexNumber(group.first, "event")] = HexNumber(group.second.toString(), "eventgroup");
          }
        }
        config.services.push_back(entry);
      }
    } else if (json != DefaultText()) {
      // Without services of its own a configuration serves the shipped ones:
      // their major versions are what offers and messages are checked against.
      config.services = Default().services;
    }
  } catch (const Poco::Exception& error) {
    throw std::runtime_error(error.displayText());
  }
  return config;
}

// Opens no sockets, that is left to Open(). The vehicle's address is converted here once, so a bad
// one shows before anything is running.
Daemon::Daemon(DaemonConfig config) : config_(std::move(config)) {
  vehicle_sd_ = Address(config_.vehicle_address, config_.vehicle_sd_port);
}

// Negative descriptors are skipped, so an Open() that stopped half way is cleaned up here as well.
Daemon::~Daemon() {
  for (int fd : clients_) ::close(fd);
  for (int fd : {epoll_fd_, listen_fd_, sd_fd_, data_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) ::unlink(config_.SocketPath().c_str());
}

// Gives false at the first step that fails and undoes nothing itself; what was opened until then
// stays in the members for the destructor to close. A malformed address in the configuration
// throws from Address() instead.
bool Daemon::Open() {
  // Non-blocking, so that the write in Stop() cannot hang on a full pipe.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const std::string path = config_.SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The equal case is refused too, because the terminating zero needs a byte: where sun_path has
  // 108 bytes, the longest path is 107.
  if (path.size() >= sizeof(address.sun_path)) {
    Log("socket path %s is too long", path.c_str());
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // The path was unlinked just before because bind() fails on one that exists. SOCK_SEQPACKET
  // keeps message boundaries: one recv() gives one frame, so frames need no length prefix.
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    Log("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  sd_fd_ = BindUdp(Address(config_.address, config_.sd_port));
  data_fd_ = BindUdp(Address(config_.address, config_.data_port));
  if (sd_fd_ < 0 || data_fd_ < 0) {
    Log("cannot bind UDP ports %u and %u on %s: %s", config_.sd_port, config_.data_port, config_.address.c_str(),
        std::strerror(errno));
    return false;
  }
  // One set kept for the daemon's life: a wait costs the sockets that are
  // ready, not every socket served.
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    Log("cannot make the wait set: %s", std::strerror(errno));
    return false;
  }
  // Registered level-triggered: a socket that is not drained is reported again by the next wait.
  // The loops in Run() and ReadClient rely on this when they stop early. Application sockets join
  // the set in Accept().
  for (int fd : {stop_pipe_[0], listen_fd_, sd_fd_, data_fd_}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      Log("cannot watch a socket: %s", std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Touches nothing but the pipe, and write() is async-signal-safe, so a signal handler or another
// thread can call it. Run() never reads the byte: the pipe stays readable, and a stop asked for
// before Run() starts still ends it.
void Daemon::Stop() {
  char byte = 1;
  ssize_t ignored = ::write(stop_pipe_[1], &byte, 1);
  (void)ignored;
}

// Each pass sets the wanted events, waits, accepts, handles the vehicle's datagrams, then the
// applications, then timers, and last disconnects applications that do not read. Handlers are
// called from this one loop and share the members without locks, so none of them may block.
void Daemon::Run() {
  // Datagrams of the vehicle are read a batch at a time: one call takes what
  // a burst left waiting, and a batch that comes back short says the socket
  // is empty without a further call.
  // Not cleared: only the pages datagrams reach are ever touched.
  std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[kDatagramsPerRead * kLargestDatagram]);
  mmsghdr messages[kDatagramsPerRead];
  iovec pieces[kDatagramsPerRead];
  sockaddr_in senders[kDatagramsPerRead];
  epoll_event events[kEventsPerWait];
  std::vector<std::pair<int, std::uint32_t>> ready_clients;
  while (true) {
    // Handlers only change the queues; turning a queue's state into epoll events happens here,
    // before the wait, for whatever the last pass changed.
    for (int fd : clients_) WatchClient(fd);
    // The timeout of 50 ms bounds how late Tick() runs when no socket has anything to do.
    int ready = ::epoll_wait(epoll_fd_, events, kEventsPerWait, 50);
    if (ready < 0) {
      // An interrupted wait counts as one without events, so the timers still run; any other
      // failure ends the loop.
      if (errno != EINTR) break;
      ready = 0;
    }
    // The events are sorted into flags first, so the order of work below is fixed and does not
    // depend on the order epoll reports.
    bool stop = false;
    bool accept = false;
    bool sd = false;
    bool data = false;
    ready_clients.clear();
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_pipe_[0]) {
        stop = true;
      } else if (fd == listen_fd_) {
        accept = true;
      } else if (fd == sd_fd_) {
        sd = true;
      } else if (fd == data_fd_) {
        data = true;
      } else {
        ready_clients.emplace_back(fd, static_cast<std::uint32_t>(events[i].events));
      }
    }
    if (stop) break;
    if (accept) Accept();
    // SD goes before data: an offer waiting in the same pass is then in offers_ when
    // HandleDataDatagram looks up the sender of a message.
    for (int fd : {sd ? sd_fd_ : -1, data ? data_fd_ : -1}) {
      if (fd < 0) continue;
      while (true) {
        // The headers are filled in again for each batch because recvmmsg() writes its results
        // into them, such as msg_namelen with the length of the sender's address.
        for (std::size_t i = 0; i < kDatagramsPerRead; ++i) {
          pieces[i] = iovec{buffers.get() + i * kLargestDatagram, kLargestDatagram};
          messages[i].msg_hdr = msghdr{};
          messages[i].msg_hdr.msg_name = &senders[i];
          messages[i].msg_hdr.msg_namelen = sizeof senders[i];
          messages[i].msg_hdr.msg_iov = &pieces[i];
          messages[i].msg_hdr.msg_iovlen = 1;
          messages[i].msg_len = 0;
        }
        int count = ::recvmmsg(fd, messages, kDatagramsPerRead, MSG_DONTWAIT, nullptr);
        // An empty socket and an error both end here; the next wait reports whatever is still
        // pending.
        if (count <= 0) break;
        for (int i = 0; i < count; ++i) {
          const std::uint8_t* datagram = buffers.get() + static_cast<std::size_t>(i) * kLargestDatagram;
          if (fd == sd_fd_) {
            HandleSdDatagram(datagram, messages[i].msg_len, senders[i]);
          } else {
            HandleDataDatagram(datagram, messages[i].msg_len, senders[i]);
          }
        }
        if (static_cast<std::size_t>(count) < kDatagramsPerRead) break;
      }
    }
    // Applications in the order of their descriptors: a fixed order,
    // whatever order the set reports them in.
    std::sort(ready_clients.begin(), ready_clients.end());
    for (const auto& client : ready_clients) {
      if (clients_.count(client.first) == 0) continue;
      if (client.second & EPOLLOUT) Flush(client.first);
      // Epoll reports EPOLLHUP and EPOLLERR without being asked. Passing on everything except
      // EPOLLOUT lets ReadClient notice a closed connection even while back-pressure has EPOLLIN
      // switched off.
      if (client.second & ~static_cast<std::uint32_t>(EPOLLOUT)) ReadClient(client.first);
    }
    Tick();
    // Disconnecting waits until here because Queue is called from loops over clients_ and over
    // subscribers, which DropClient would change under them. The set is moved out so that the loop
    // walks a copy of its own.
    for (int fd : std::set<int>(std::move(unresponsive_))) {
      if (clients_.count(fd) == 0) continue;
      Log("application not reading: %zu frames queued for it; connection closed", outgoing_[fd].frames.size());
      DropClient(fd);
    }
    unresponsive_.clear();
  }
}

// Calls epoll_ctl only when the wanted events differ from those registered, so an idle application
// costs no system call per pass.
void Daemon::WatchClient(int fd) {
  // Back-pressure: an application with many frames not yet taken sends no
  // further requests until it has read them.
  ClientQueue& queue = outgoing_[fd];
  // With 63 answers waiting the application is still read, with 64 it is not. Notifications do not
  // count, since they do not come from the application's requests and holding those back would not
  // reduce them.
  std::uint32_t wanted = queue.other_frames < kBackPressureFrames ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  // Asked for only while something waits: a socket with room is always writable, and the wait
  // would return at once in every pass.
  if (!queue.frames.empty()) wanted |= EPOLLOUT;
  if (queue.watched == wanted) return;
  epoll_event event{};
  event.events = wanted;
  event.data.fd = fd;
  // Remembered only on success, so a failed change is tried again in the next pass.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0) queue.watched = wanted;
}

void Daemon::Accept() {
  while (true) {
    // On Linux the new socket does not inherit the listener's non-blocking mode. The recv() and
    // send() calls on it therefore pass MSG_DONTWAIT; one without it could stall the whole daemon.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      Log("application connection not served: %s", std::strerror(errno));
      ::close(fd);
      continue;
    }
    clients_.insert(fd);
    // Matches what was just registered, so WatchClient sees no difference and makes no call.
    outgoing_[fd].watched = EPOLLIN;
  }
}

// Stops when the socket is empty, the connection ends, the application reaches the back-pressure
// limit, or 32 frames have been read, so that one busy application does not keep the others
// waiting.
void Daemon::ReadClient(int fd) {
  std::vector<std::uint8_t>& buffer = client_frame_;
  // One buffer is made at the first read and shared by all applications. A frame passed to
  // HandleClientFrame is overwritten by the next recv(), so whatever must outlive the call has to
  // be copied.
  if (buffer.empty()) buffer.resize(65536 + someipd_ipc::kMessageFrameOverhead);
  // A few frames per wake-up, as long as the application is not held back.
  for (int frames = 0; frames < 32; ++frames) {
    // MSG_TRUNC makes recv() return the real length of a frame even when it did not fit, which is
    // how the size check below can tell a cut frame from a whole one.
    ssize_t size = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    // A size of 0 means the application closed its end. EAGAIN and EINTR leave the connection open
    // for the next wait.
    if (size == 0 || (size < 0 && errno != EAGAIN && errno != EINTR)) {
      DropClient(fd);
      return;
    }
    if (size < 0) return;
    if (static_cast<std::size_t>(size) > buffer.size()) {
      Log("frame of %zd bytes from an application is too large; dropped", size);
    } else {
      HandleClientFrame(fd, buffer.data(), static_cast<std::size_t>(size));
    }
    // Membership is tested first because outgoing_[fd] would create a new queue for a descriptor
    // that is gone. The limit is tested after every frame, since each request may add an answer to
    // the queue.
    if (clients_.count(fd) == 0 || outgoing_[fd].other_frames >= kBackPressureFrames) return;
  }
}

// Every trace of the descriptor has to go before close(): the kernel may give the same number to
// the next connection, which would otherwise inherit subscriptions, client ids and pending finds.
void Daemon::DropClient(int fd) {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    Subscription& subscription = it->second;
    for (auto s = subscription.subscribers.begin(); s != subscription.subscribers.end();) {
      s = s->first == fd ? subscription.subscribers.erase(s) : std::next(s);
    }
    if (subscription.subscribers.empty()) {
      // The last subscriber is gone, so the server is told to stop with a TTL of 0. An idle
      // subscription has nothing to end there.
      if (subscription.state != Subscription::kIdle) SendSubscribe(it->first, subscription, 0);
      it = subscriptions_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = client_ids_.begin(); it != client_ids_.end();) it = it->second == fd ? client_ids_.erase(it) : std::next(it);
  for (auto it = finds_.begin(); it != finds_.end();) it = it->fd == fd ? finds_.erase(it) : std::next(it);
  clients_.erase(fd);
  outgoing_.erase(fd);
  if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
}

// For frames that must all arrive, such as answers and state changes: they are never merged and
// they count towards back-pressure.
void Daemon::SendFrame(int fd, const std::vector<std::uint8_t>& frame) { Queue(fd, frame, nullptr); }

// For event samples: while the application is behind, a newer sample takes the place of a waiting
// one with the same service, instance and event.
void Daemon::SendNotification(int fd, const std::vector<std::uint8_t>& frame, const EventKey& event) {
  Queue(fd, frame, &event);
}

void Daemon::Queue(int fd, const std::vector<std::uint8_t>& frame, const EventKey* event) {
  ClientQueue& queue = outgoing_[fd];
  // The direct way is open only while nothing waits; otherwise this frame would overtake older
  // ones.
  if (queue.frames.empty() && SendNow(fd, frame)) return;
  if (event != nullptr) {
    // Only the newest sample of an event matters to a subscriber that is
    // behind: a notification still waiting is replaced, not joined.
    for (QueuedFrame& waiting : queue.frames) {
      if (waiting.notification && waiting.event == *event) {
        // The new sample takes over the old one's place in the queue. With A1, B1 waiting, a new
        // A2 gives A2, B1.
        waiting.bytes = frame;
        ++queue.coalesced;
        return;
      }
    }
  }
  queue.frames.push_back(QueuedFrame{frame, event != nullptr, event != nullptr ? *event : EventKey{}});
  if (event == nullptr) ++queue.other_frames;
  // Reached by frame 4097. The application is only marked here; Run() closes the connection at the
  // end of the pass.
  if (queue.frames.size() > kMostQueuedFrames) unresponsive_.insert(fd);
}

// True means the frame is done with, either sent or given up because the connection failed; false
// means the socket is full and the frame must be kept. Giving up counts as done so that Flush can
// empty the queue of a dead connection. MSG_NOSIGNAL turns a closed peer into an error instead of
// a SIGPIPE that would end the process.
bool Daemon::SendNow(int fd, const std::vector<std::uint8_t>& frame) {
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(frame.size())) {
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
  // The application is gone; reading its socket tells the loop so.
  Log("frame of %zu bytes to an application not sent: %s", frame.size(), std::strerror(errno));
  return true;
}

// A frame leaves the queue only after SendNow is done with it, so one that meets a full socket
// stays in front and the order holds.
void Daemon::Flush(int fd) {
  ClientQueue& queue = outgoing_[fd];
  while (!queue.frames.empty() && SendNow(fd, queue.frames.front().bytes)) {
    // Mirrors the count in Queue, which leaves notifications out. If the two disagreed, an
    // application could stay held back with an empty queue.
    if (!queue.frames.front().notification) --queue.other_frames;
    queue.frames.pop_front();
  }
  if (queue.frames.empty() && queue.coalesced != 0) {
    Log("%zu notifications to an application coalesced while it was behind (newest kept per event)", queue.coalesced);
    queue.coalesced = 0;
  }
}

// The first entry wins if a service is listed twice. Null means the service is not configured,
// which callers take as no known major version, not as an error.
const ServiceConfig* Daemon::FindService(std::uint16_t service) const {
  for (const ServiceConfig& entry : config_.services) {
    if (entry.service == service) return &entry;
  }
  return nullptr;
}

// With {"0x8001": "0x0010"} configured, event 0x8001 gives 0x0010, while 0x8002 has no entry and
// gives 0x8002. Subscribing and delivering both come through here, so they arrive at the same
// subscription key.
std::uint16_t Daemon::EventgroupOf(std::uint16_t service, std::uint16_t event) const {
  const ServiceConfig* entry = FindService(service);
  if (entry == nullptr) return event;
  auto found = entry->eventgroup_of_event.find(event);
  return found == entry->eventgroup_of_event.end() ? event : found->second;
}

// Within the switch, return means the frame was dealt with, while break leads to the log line at
// the end for malformed frames. A new case has to keep to this.
void Daemon::HandleClientFrame(int fd, const std::uint8_t* data, std::size_t size) {
  FrameReader reader(data, size);
  std::uint8_t type = 0;
  reader.U8(type);
  switch (type) {
    case someipd_ipc::kRequestClientId: {
      std::uint32_t seq;
      if (!reader.U32(seq)) break;
      // An application that reconnects asks for the id it held before.
      std::uint16_t wanted = 0;
      // The wanted id may be missing from the frame; a missing one and 0 both ask for a new id.
      const bool claim = reader.U16(wanted) && wanted != 0;
      std::uint16_t id = 0;
      // A configured result other than 0 refuses the request before any id is taken, and the
      // answer carries id 0.
      std::uint32_t code = config_.client_id_result;
      if (code == 0) {
        id = claim ? ClaimClientId(fd, wanted) : NewClientId(fd);
        if (id == 0) {
          code = someipd_ipc::kResultNoClientIdFree;
          if (claim) {
            Log("client id 0x%04x asked for again is held by another application; refused", wanted);
          } else {
            Log("no client id free; request refused");
          }
        }
      }
      SendFrame(fd, FrameWriter(someipd_ipc::kClientIdAnswer).U32(seq).U32(code).U16(id).bytes());
      return;
    }
    case someipd_ipc::kReleaseClientId: {
      std::uint16_t id;
      if (!reader.U16(id)) break;
      auto owner = client_ids_.find(id);
      // An application can give back only ids it holds itself, so it cannot cut another one off
      // from its responses.
      if (owner == client_ids_.end() || owner->second != fd) {
        Log("release of client id 0x%04x that this application does not hold ignored", id);
        return;
      }
      client_ids_.erase(owner);
      return;
    }
    case someipd_ipc::kFindService: {
      // The deadline is set now, the other fields are read from the frame below. With find_wait_ms
      // at 300, Tick answers about 300 ms from here if no matching offer arrives first.
      PendingFind find{fd, 0, 0, 0, Clock::now() + std::chrono::milliseconds(config_.find_wait_ms)};
      if (!reader.U32(find.seq) || !reader.U16(find.service) || !reader.U16(find.instance)) break;
      auto configured = config_.find_results.find(find.service);
      if (configured != config_.find_results.end() && configured->second != 0) {
        SendFrame(fd, FrameWriter(someipd_ipc::kFindServiceAnswer).U32(find.seq).U32(configured->second).U16(0).bytes());
        return;
      }
      // One match is enough to answer at once, as AnswerFind collects all matching instances
      // itself.
      for (const auto& offer : offers_) {
        if (offer.first.first == find.service &&
            (find.instance == someipd_ipc::kAnyInstance || offer.first.second == find.instance)) {
          AnswerFind(find);
          return;
        }
      }
      SdEntry entry;
      entry.type = kFindService;
      entry.service = find.service;
      entry.instance = find.instance;
      const ServiceConfig* service_config = FindService(find.service);
      // In SOME/IP-SD, major 0xFF and minor 0xFFFFFFFF stand for any version.
      entry.major = service_config != nullptr ? service_config->major : 0xFF;
      entry.ttl = config_.subscription_ttl;
      entry.minor = 0xFFFFFFFF;
      SendSd({entry}, {}, vehicle_sd_);
      // Left pending: OfferReceived answers it with the first matching new offer, or Tick when the
      // deadline passes.
      finds_.push_back(find);
      return;
    }
    case someipd_ipc::kSubscribe:
    case someipd_ipc::kUnsubscribe: {
      std::uint16_t service;
      std::uint16_t instance;
      std::uint16_t event;
      if (!reader.U16(service) || !reader.U16(instance) || !reader.U16(event)) break;
      // The key holds the eventgroup while each subscriber keeps its event. Applications and
      // events of one eventgroup thus share a single subscription at the server.
      SubscriptionKey key{service, instance, EventgroupOf(service, event)};
      if (type == someipd_ipc::kSubscribe) {
        Subscription& subscription = subscriptions_[key];
        subscription.subscribers.insert({fd, event});
        if (subscription.state == Subscription::kAcked) {
          // The state byte is 0 for acknowledged, 1 for refused or no longer offered, and 2 for
          // waiting. A subscription already acknowledged for others is reported as 0 without
          // asking the server again.
          SendFrame(fd, FrameWriter(someipd_ipc::kSubscriptionState).U16(service).U16(instance).U16(event).U8(0).bytes());
          return;
        }
        SendFrame(fd, FrameWriter(someipd_ipc::kSubscriptionState).U16(service).U16(instance).U16(event).U8(2).bytes());
        // Without an offer the subscription stays idle and is sent by OfferReceived once the
        // service appears. In any other state a request is already on its way.
        if (subscription.state == Subscription::kIdle && offers_.count({service, instance})) {
          SendSubscribe(key, subscription, config_.subscription_ttl);
        }
        return;
      }
      auto found = subscriptions_.find(key);
      // The number of erased pairs doubles as the test for whether this application had subscribed
      // to the event.
      if (found == subscriptions_.end() || found->second.subscribers.erase({fd, event}) == 0) {
        Log("unsubscription of 0x%04x/0x%04x/0x%04x that was not subscribed; ignored", service, instance, event);
        return;
      }
      // The server hears of it only when the last subscriber leaves; until then the others still
      // need the eventgroup.
      if (found->second.subscribers.empty()) {
        if (found->second.state != Subscription::kIdle && offers_.count({service, instance})) {
          SendSubscribe(key, found->second, 0);
        }
        subscriptions_.erase(found);
      }
      return;
    }
    case someipd_ipc::kMessage: {
      std::uint16_t instance;
      if (!reader.U16(instance)) break;
      SomeIpMessageHeader header;
      if (!someip_posix_common::someip::ReadHeader(reader.Rest(), reader.RestSize(), header) ||
          !someip_posix_common::someip::LengthMatches(header, reader.RestSize())) {
        Log("malformed SOME/IP request from an application dropped");
        return;
      }
      // HandleDataDatagram routes responses by client id alone. A request under another
      // application's id would send its response there, so it is dropped.
      auto owner = client_ids_.find(header.client_id_);
      if (owner == client_ids_.end() || owner->second != fd) {
        Log("request with client id 0x%04x that this application does not own dropped", header.client_id_);
        return;
      }
      const ServiceConfig* configured = FindService(header.service_id_);
      if (header.protocol_version_ != someip_posix_common::someip::kProtocolVersion) {
        Log("request of service 0x%04x with protocol version %u answered E_WRONG_PROTOCOL_VERSION", header.service_id_,
            header.protocol_version_);
        AnswerError(fd, instance, header, kReturnCodeWrongProtocolVersion);
        return;
      }
      // A service without configuration has no major version to compare with and passes.
      if (configured != nullptr && header.interface_version_ != configured->major) {
        Log("request of service 0x%04x with interface version %u (configured %u) answered E_WRONG_INTERFACE_VERSION",
            header.service_id_, header.interface_version_, configured->major);
        AnswerError(fd, instance, header, kReturnCodeWrongInterfaceVersion);
        return;
      }
      // The SOME/IP header has no instance field, so the instance comes from the frame around it.
      auto offer = offers_.find({header.service_id_, instance});
      if (offer == offers_.end()) {
        Log("request for service 0x%04x instance 0x%04x that is not offered answered E_UNKNOWN_SERVICE",
            header.service_id_, instance);
        AnswerError(fd, instance, header, kReturnCodeUnknownService);
        return;
      }
      // Sent from the data socket, so the response comes back to data_port, where
      // HandleDataDatagram reads it. The message goes out unchanged.
      if (::sendto(data_fd_, reader.Rest(), reader.RestSize(), 0, reinterpret_cast<const sockaddr*>(&offer->second.data),
                   sizeof offer->second.data) != static_cast<ssize_t>(reader.RestSize())) {
        Log("request for service 0x%04x not sent (%s); answered E_NOT_READY", header.service_id_, std::strerror(errno));
        AnswerError(fd, instance, header, kReturnCodeNotReady);
      }
      return;
    }
    default:
      break;
  }
  Log("malformed frame of type %u (%zu bytes) from an application dropped", type, size);
}

std::uint16_t Daemon::NewClientId(int fd) {
  // 0 is no client id; ids go round so that one just given back is not
  // handed out again at once.
  if (client_ids_.size() >= 0xFFFF) return 0;
  while (next_client_id_ == 0 || client_ids_.count(next_client_id_) != 0) ++next_client_id_;
  // The search above ends because fewer than 65535 ids were held. If 5 is given now and 6 is still
  // held, the next call gives 7.
  const std::uint16_t id = next_client_id_++;
  client_ids_[id] = fd;
  return id;
}

// Gives 0 if another connection holds the id; claiming an id one already holds succeeds.
// next_client_id_ needs no change, as NewClientId steps over ids that are held.
std::uint16_t Daemon::ClaimClientId(int fd, std::uint16_t wanted) {
  auto held = client_ids_.find(wanted);
  if (held != client_ids_.end() && held->second != fd) return 0;
  client_ids_[wanted] = fd;
  return wanted;
}

// Starts from the request's header so that service, method, client and session ids come back and
// the application can match the error to its call. The length is reset because the answer carries
// no payload.
void Daemon::AnswerError(int fd, std::uint16_t instance, const SomeIpMessageHeader& request, std::uint8_t return_code) {
  SomeIpMessageHeader header = request;
  header.length_ = someip_posix_common::someip::kHeaderLengthCovered;
  header.protocol_version_ = someip_posix_common::someip::kProtocolVersion;
  header.message_type_ = someip_posix_common::someip::kError;
  header.return_code_ = return_code;
  std::uint8_t bytes[someip_posix_common::someip::kHeaderSize];
  someip_posix_common::someip::WriteHeader(header, bytes);
  SendFrame(fd, FrameWriter(someipd_ipc::kMessage).U16(instance).Bytes(bytes, sizeof bytes).bytes());
}

void Daemon::SendSd(const std::vector<SdEntry>& entries, const std::vector<SdEndpoint>& options, const sockaddr_in& to) {
  // Session id 0 is skipped: after 0xFFFF comes 1, and from that first wrap on the reboot flag is
  // no longer sent. SenderRebooted reads the same rule from the other side.
  if (++sd_session_ == 0) {
    sd_session_ = 1;
    sd_rebooted_ = false;
  }
  std::vector<std::uint8_t> datagram =
      BuildSdMessage(sd_session_, static_cast<std::uint8_t>((sd_rebooted_ ? kSdFlagReboot : 0) | kSdFlagUnicast), entries, options);
  ::sendto(sd_fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Serves for the first request, for renewals and, with a TTL of 0, for ending a subscription.
// Without an offer there is no address to send to: nothing is sent and the state stays as it was.
void Daemon::SendSubscribe(const SubscriptionKey& key, Subscription& subscription, std::uint32_t ttl) {
  auto offer = offers_.find({std::get<0>(key), std::get<1>(key)});
  if (offer == offers_.end()) return;
  SdEntry entry;
  entry.type = kSubscribeEventgroup;
  entry.index1 = 0;
  // Together with index1 at 0, this points the entry at the one endpoint option sent with it.
  entry.count1 = 1;
  entry.service = std::get<0>(key);
  entry.instance = std::get<1>(key);
  // Taken from the offer and not from the configuration, which may not list the service.
  entry.major = offer->second.major;
  entry.ttl = ttl;
  entry.eventgroup = std::get<2>(key);
  SdEndpoint endpoint;
  // SdEndpoint holds the address in host order, while Address() gives network order.
  endpoint.address = ntohl(Address(config_.address, 0).sin_addr.s_addr);
  endpoint.protocol = 0x11;
  // Tells the server where to send notifications: the port data_fd_ is bound to.
  endpoint.port = config_.data_port;
  SendSd({entry}, {endpoint}, offer->second.sd);
  if (ttl == 0) {
    subscription.state = Subscription::kIdle;
    return;
  }
  // A renewal leaves an acknowledged subscription acknowledged, so the applications see no change
  // of state.
  if (subscription.state == Subscription::kIdle) subscription.state = Subscription::kSent;
  // Renewed well before the TTL runs out; resent after a second without an
  // acknowledgement.
  std::uint32_t renew_ms = subscription.state == Subscription::kAcked ? ttl * 1000 / 3 : 1000;
  subscription.next_send = Clock::now() + std::chrono::milliseconds(renew_ms ? renew_ms : 1);
}

// Reports to each subscriber under the event it asked for, not the eventgroup. Only tells; the
// caller sets the subscription's own state.
void Daemon::TellState(const SubscriptionKey& key, const Subscription& subscription, std::uint8_t state) {
  for (const auto& subscriber : subscription.subscribers) {
    SendFrame(subscriber.first, FrameWriter(someipd_ipc::kSubscriptionState)
                                    .U16(std::get<0>(key))
                                    .U16(std::get<1>(key))
                                    .U16(subscriber.second)
                                    .U8(state)
                                    .bytes());
  }
}

void Daemon::HandleSdDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_in& from) {
  SdMessage message;
  std::string error;
  if (!ParseSdMessage(data, size, message, error)) {
    Log("SD datagram of %zu bytes dropped: %s", size, error.c_str());
    return;
  }
  // Comes before the entries: the subscriptions are reset first, and offers and acknowledgements
  // in the same datagram then apply to the new state.
  if (SenderRebooted(message, from)) ServerRebooted(from);
  for (const SdEntry& entry : message.entries) {
    switch (entry.type) {
      case kOfferService:
        // An offer with a TTL of 0 withdraws the service.
        if (entry.ttl == 0) {
          OfferEnded({entry.service, entry.instance});
        } else {
          OfferReceived(entry, message, from);
        }
        break;
      case kSubscribeEventgroupAck:
        AckReceived(entry);
        break;
      default:
        break;  // finds and subscriptions are for servers; the daemon serves nothing
    }
  }
}

bool Daemon::SenderRebooted(const SdMessage& message, const sockaddr_in& from) {
  // A sender's session ids count up from 1 with the reboot flag set until
  // they wrap; the flag coming back, or a session id that went back while it
  // is set, means the sender started anew.
  const bool reboot = (message.flags & kSdFlagReboot) != 0;
  const std::uint16_t session = message.header.session_id_;
  auto known = sd_senders_.find({from.sin_addr.s_addr, from.sin_port});
  // With the flag set and 7 seen last, 8 is normal, while 1 or another 7 counts as a restart. The
  // flag set after it had been clear does too, whatever the session id. The first datagram of a
  // sender never counts, as there is nothing to compare it with.
  const bool rebooted = known != sd_senders_.end() && reboot &&
                        (!known->second.reboot || session <= known->second.session);
  sd_senders_[{from.sin_addr.s_addr, from.sin_port}] = SdSender{session, reboot};
  return rebooted;
}

void Daemon::ServerRebooted(const sockaddr_in& from) {
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  Log("SOME/IP-SD peer %s:%u restarted; its subscriptions are made anew", address, ntohs(from.sin_port));
  for (auto& subscription : subscriptions_) {
    auto offer = offers_.find({std::get<0>(subscription.first), std::get<1>(subscription.first)});
    // Only subscriptions whose offer came from this address and port are affected; other servers
    // still know theirs.
    if (offer == offers_.end() || !SameEndpoint(offer->second.sd, from)) continue;
    // Whatever the server knew of the subscription is gone with it.
    subscription.second.state = Subscription::kIdle;
    // Already idle at this point, so SendSubscribe moves it to sent and its next try follows after
    // a second.
    TellState(subscription.first, subscription.second, 2);
    SendSubscribe(subscription.first, subscription.second, config_.subscription_ttl);
  }
}

// Takes an offer in whether it is new or repeated. Repeats refresh the endpoint and the expiry, so
// a server that changes its port is followed; applications and waiting finds hear only of a new
// one.
void Daemon::OfferReceived(const SdEntry& entry, const SdMessage& message, const sockaddr_in& from) {
  SdEndpoint endpoint;
  // FindEndpoint gives the first IPv4 endpoint of the entry, so an offer that lists TCP first is
  // ignored as well.
  if (!FindEndpoint(message, entry, endpoint) || endpoint.protocol != 0x11) {
    Log("offer of 0x%04x/0x%04x without a UDP endpoint ignored", entry.service, entry.instance);
    return;
  }
  const ServiceConfig* configured = FindService(entry.service);
  if (configured != nullptr && entry.major != configured->major) {
    Log("offer of 0x%04x/0x%04x with major version %u ignored (configured %u)", entry.service, entry.instance, entry.major,
        configured->major);
    return;
  }
  ServiceInstance key{entry.service, entry.instance};
  // Has to be looked up before the next line, which creates the offer.
  bool known = offers_.count(key) != 0;
  Offer& offer = offers_[key];
  offer.major = entry.major;
  offer.sd = from;
  offer.data = sockaddr_in{};
  offer.data.sin_family = AF_INET;
  offer.data.sin_addr.s_addr = htonl(endpoint.address);
  offer.data.sin_port = htons(endpoint.port);
  // In SOME/IP-SD a TTL of 0xFFFFFF has no end, so Tick() never finds such an offer expired. Any
  // other TTL counts in seconds from this datagram.
  offer.expires = entry.ttl == 0xFFFFFF ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(entry.ttl);
  if (!known) {
    for (int fd : clients_) {
      SendFrame(fd, FrameWriter(someipd_ipc::kServiceUpdate).U16(entry.service).U16(entry.instance).U8(1).bytes());
    }
  }
  // Every offer is a chance for a subscription still idle, also one the
  // server refused before.
  for (auto& subscription : subscriptions_) {
    // Subscriptions already sent or acknowledged are left alone; Tick() takes care of repeating
    // those.
    if (std::get<0>(subscription.first) == entry.service && std::get<1>(subscription.first) == entry.instance &&
        subscription.second.state == Subscription::kIdle) {
      TellState(subscription.first, subscription.second, 2);
      SendSubscribe(subscription.first, subscription.second, config_.subscription_ttl);
    }
  }
  // A find is left pending only when no known offer matched it, so a repeated offer has none to
  // answer.
  if (known) return;
  for (auto it = finds_.begin(); it != finds_.end();) {
    if (it->service == entry.service && (it->instance == someipd_ipc::kAnyInstance || it->instance == entry.instance)) {
      // Reads offers_, which already holds the new offer. A find for any instance is thus answered
      // with what is known now and does not wait for further instances.
      AnswerFind(*it);
      it = finds_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reached by a withdrawn offer and by an expired one; an unknown key does nothing. The key must
// not refer into offers_, because it is still used after the erase.
void Daemon::OfferEnded(const ServiceInstance& key) {
  if (offers_.erase(key) == 0) return;
  for (int fd : clients_) {
    SendFrame(fd, FrameWriter(someipd_ipc::kServiceUpdate).U16(key.first).U16(key.second).U8(0).bytes());
  }
  for (auto& subscription : subscriptions_) {
    if (std::get<0>(subscription.first) == key.first && std::get<1>(subscription.first) == key.second) {
      // The subscribers stay in place and nothing is sent to the server. Being idle, the
      // subscription is made again by the next offer.
      subscription.second.state = Subscription::kIdle;
      TellState(subscription.first, subscription.second, 1);
    }
  }
}

void Daemon::AckReceived(const SdEntry& entry) {
  auto found = subscriptions_.find({entry.service, entry.instance, entry.eventgroup});
  if (found == subscriptions_.end()) {
    Log("acknowledgement of 0x%04x/0x%04x/0x%04x that nobody subscribed ignored", entry.service, entry.instance,
        entry.eventgroup);
    return;
  }
  Subscription& subscription = found->second;
  // An acknowledgement with a TTL of 0 is a refusal. The subscription goes back to idle, and the
  // next offer tries again.
  if (entry.ttl == 0) {
    subscription.state = Subscription::kIdle;
    TellState(found->first, subscription, 1);
    return;
  }
  // The acknowledgement of a renewal changes nothing: the applications already know, and
  // SendSubscribe has set the next renewal.
  if (subscription.state != Subscription::kAcked) {
    subscription.state = Subscription::kAcked;
    subscription.next_send = Clock::now() + std::chrono::milliseconds(config_.subscription_ttl * 1000 / 3);
    TellState(found->first, subscription, 0);
  }
}

// Collects the matching instances at the time of the answer. Instances 1 and 2 give result 0,
// count 2, then 1 and 2; with no match the result is still 0 and the count is 0.
void Daemon::AnswerFind(const PendingFind& find) {
  std::vector<std::uint16_t> instances;
  for (const auto& offer : offers_) {
    if (offer.first.first == find.service &&
        (find.instance == someipd_ipc::kAnyInstance || offer.first.second == find.instance)) {
      instances.push_back(offer.first.second);
    }
  }
  FrameWriter frame(someipd_ipc::kFindServiceAnswer);
  frame.U32(find.seq).U32(0).U16(static_cast<std::uint16_t>(instances.size()));
  for (std::uint16_t instance : instances) frame.U16(instance);
  SendFrame(find.fd, frame.bytes());
}

// Applies the version checks made on requests to what comes from the vehicle, but drops a mismatch
// where a request would be answered with an error.
void Daemon::HandleDataDatagram(const std::uint8_t* data, std::size_t size, const sockaddr_in& from) {
  SomeIpMessageHeader header;
  if (!someip_posix_common::someip::ReadHeader(data, size, header) ||
      !someip_posix_common::someip::LengthMatches(header, size)) {
    Log("SOME/IP datagram of %zu bytes dropped: length field disagrees with the datagram", size);
    return;
  }
  if (header.protocol_version_ != someip_posix_common::someip::kProtocolVersion) {
    Log("SOME/IP message 0x%04x/0x%04x with protocol version %u dropped", header.service_id_, header.method_id_,
        header.protocol_version_);
    return;
  }
  const ServiceConfig* configured = FindService(header.service_id_);
  if (configured != nullptr && header.interface_version_ != configured->major) {
    Log("SOME/IP message 0x%04x/0x%04x with interface version %u dropped (configured %u)", header.service_id_,
        header.method_id_, header.interface_version_, configured->major);
    return;
  }
  const Offer* offer = nullptr;
  std::uint16_t instance = 0;
  // The header does not name the instance, so it is found through the offer whose data endpoint
  // sent the message. This also drops messages from endpoints that offered no such service.
  for (const auto& entry : offers_) {
    if (entry.first.first == header.service_id_ && SameEndpoint(entry.second.data, from)) {
      offer = &entry.second;
      instance = entry.first.second;
      break;
    }
  }
  if (offer == nullptr) {
    Log("SOME/IP message of service 0x%04x dropped: no offer of it from that endpoint", header.service_id_);
    return;
  }
  FrameWriter writer(someipd_ipc::kMessage, someipd_ipc::kMessageFrameOverhead + size);
  writer.U16(instance).Bytes(data, size);
  const std::vector<std::uint8_t> frame = std::move(writer).bytes();
  if (header.message_type_ == someip_posix_common::someip::kNotification) {
    // In a notification the method id is the event id. It is mapped to its eventgroup to find the
    // subscription, and the subscribers are then picked by the event itself.
    auto found = subscriptions_.find({header.service_id_, instance, EventgroupOf(header.service_id_, header.method_id_)});
    if (found == subscriptions_.end()) {
      Log("notification 0x%04x/0x%04x that nobody subscribed dropped", header.service_id_, header.method_id_);
      return;
    }
    // Each (application, event) pair is in the set once: one frame per
    // application subscribed to this event.
    for (const auto& subscriber : found->second.subscribers) {
      if (subscriber.second == header.method_id_) {
        SendNotification(subscriber.first, frame, EventKey{header.service_id_, instance, header.method_id_});
      }
    }
    return;
  }
  if (header.message_type_ == someip_posix_common::someip::kResponse ||
      header.message_type_ == someip_posix_common::someip::kError) {
    // The id alone decides who gets the response. An application that connected again and claimed
    // its old id still receives answers to requests it sent before.
    auto owner = client_ids_.find(header.client_id_);
    if (owner == client_ids_.end()) {
      Log("response for unknown client id 0x%04x dropped", header.client_id_);
      return;
    }
    SendFrame(owner->second, frame);
    return;
  }
  Log("SOME/IP message type 0x%02x from the vehicle dropped", header.message_type_);
}

// Runs once per pass of the loop. Expired offers go first: their subscriptions are then idle and
// the renewal step below passes over them.
void Daemon::Tick() {
  const Clock::time_point now = Clock::now();
  // Keys are collected first because OfferEnded erases from offers_, which must not happen while
  // looping over it.
  std::vector<ServiceInstance> expired;
  for (const auto& offer : offers_) {
    if (offer.second.expires <= now) expired.push_back(offer.first);
  }
  for (const ServiceInstance& key : expired) {
    Log("offer of 0x%04x/0x%04x expired", key.first, key.second);
    OfferEnded(key);
  }
  for (auto& subscription : subscriptions_) {
    // Covers both the renewal of acknowledged subscriptions and the resending of those not yet
    // answered; next_send holds the right time for either.
    if (subscription.second.state != Subscription::kIdle && subscription.second.next_send <= now) {
      SendSubscribe(subscription.first, subscription.second, config_.subscription_ttl);
    }
  }
  for (auto it = finds_.begin(); it != finds_.end();) {
    // Time is up, so the find is answered with the matching offers known now, which may be none.
    if (it->deadline <= now) {
      AnswerFind(*it);
      it = finds_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace someipd
