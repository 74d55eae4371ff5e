// The device calls of the kernel IPC driver. With KIPC_DEVICES_ON_BROKER the
// two devices are SEQPACKET connections to kipc_broker; everything else is
// the system call.
#include <kipc/kipc_driver.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "broker_wire.h"

namespace {

#ifdef KIPC_DEVICES_ON_BROKER

struct BrokerDevice {
  bool reader = false;
  bool registered = false;
  // One exchange (a packet and its result, or a registration) at a time per
  // descriptor: senders on several threads share the writer's descriptor.
  std::mutex exchange;
};

// Never destroyed: receive loops may still be in a device call while the
// process exits.
std::mutex& DevicesMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::map<int, std::shared_ptr<BrokerDevice>>& Devices() {
  static auto* devices = new std::map<int, std::shared_ptr<BrokerDevice>>();
  return *devices;
}

std::shared_ptr<BrokerDevice> FindDevice(int fd) {
  std::lock_guard<std::mutex> lock(DevicesMutex());
  auto it = Devices().find(fd);
  return it == Devices().end() ? nullptr : it->second;
}

// The driver takes a packet or a registration at once; a broker that has not
// answered in this time (KIPC_RESULT_TIMEOUT_MS, 10 s by default) is stopped
// or hung, and the caller is not held longer.
int ResultTimeoutMs() {
  static const int timeout = [] {
    const char* text = std::getenv("KIPC_RESULT_TIMEOUT_MS");
    long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 && value <= 600000 ? static_cast<int>(value) : 10000;
  }();
  return timeout;
}

// Reads the broker's 4-byte result; -1 with errno when the broker is gone or
// has not answered in time. A late answer would be read as the next
// exchange's, so a descriptor whose answer is overdue is shut down: every
// later call on it fails at once.
int ReadResult(int fd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ResultTimeoutMs());
  unsigned char answer[kipc_wire::kResultSize];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      shutdown(fd, SHUT_RDWR);
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) return -1;
    if (polled <= 0) continue;
    ssize_t got = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == static_cast<ssize_t>(sizeof answer)) {
      return static_cast<int32_t>(kipc_wire::GetU32(answer));
    }
    if (got >= 0) errno = ECONNRESET;
    return -1;
  }
}

bool SendAll(int fd, const struct msghdr* message) {
  for (;;) {
    ssize_t sent = sendmsg(fd, message, MSG_NOSIGNAL);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

int Register(int fd, uint64_t id) {
  unsigned char text[kipc_wire::kRegisterSize];
  kipc_wire::PutU64(text, id);
  struct iovec part = {text, sizeof text};
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!SendAll(fd, &message)) return -1;
  int result = ReadResult(fd);
  if (result < 0 && errno == 0) errno = EBUSY;
  return result < 0 ? -1 : 0;
}

int OpenBrokerDevice(bool reader) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string path = kipc_wire::BrokerSocketPath();
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    errno = (error == ECONNREFUSED) ? ENXIO : error;
    return -1;
  }
  auto device = std::make_shared<BrokerDevice>();
  device->reader = reader;
  // A sender registers at once; a reader learns its id from its first
  // receive (the channel number in the source word).
  if (!reader) {
    if (Register(fd, 0) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    device->registered = true;
  }
  std::lock_guard<std::mutex> lock(DevicesMutex());
  Devices()[fd] = device;
  return fd;
}

int SendPacket(int fd, BrokerDevice& device, kipc_msg_pkt_t* packet) {
  std::lock_guard<std::mutex> lock(device.exchange);
  unsigned char header[kipc_wire::kHeaderSize];
  kipc_wire::Header fields;
  fields.src = packet->src;
  fields.dst = packet->dst;
  fields.len = packet->len;
  kipc_wire::PutHeader(header, fields);
  struct iovec parts[2] = {{header, sizeof header}, {packet->data, packet->len}};
  struct msghdr message = {};
  message.msg_iov = parts;
  message.msg_iovlen = packet->len > 0 ? 2 : 1;
  if (!SendAll(fd, &message)) return -1;
  int result = ReadResult(fd);
  if (result < 0 && errno == 0) errno = EACCES;
  return result < 0 ? -1 : 0;
}

int ReceivePacket(int fd, BrokerDevice& device, kipc_msg_pkt_t* packet) {
  std::lock_guard<std::mutex> lock(device.exchange);
  if (!device.registered) {
    uint64_t channel = packet->src;
    uint64_t id = channel < 64 ? (uint64_t{1} << channel) : 0;
    if (Register(fd, id) != 0) return -1;
    device.registered = true;
  }
  for (;;) {
    unsigned char header[kipc_wire::kHeaderSize];
    struct iovec parts[2] = {{header, sizeof header}, {packet->data, packet->buf_size}};
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = packet->data != nullptr ? 2 : 1;
    ssize_t got = recvmsg(fd, &message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (static_cast<size_t>(got) < kipc_wire::kHeaderSize) continue;  // not a packet
    uint32_t length = kipc_wire::GetU32(header + 16);
    size_t carried = static_cast<size_t>(got) - kipc_wire::kHeaderSize;
    packet->src = kipc_wire::GetU64(header);
    packet->len = length < carried ? length : static_cast<uint32_t>(carried);
    return 0;
  }
}

#endif  // KIPC_DEVICES_ON_BROKER

}  // namespace

extern "C" int kipc_dev_open(const char* path, int flags, int mode) {
#ifdef KIPC_DEVICES_ON_BROKER
  if (path != nullptr && std::strcmp(path, KIPC_RECV_DEVICE) == 0) return OpenBrokerDevice(true);
  if (path != nullptr && std::strcmp(path, KIPC_SEND_DEVICE) == 0) return OpenBrokerDevice(false);
#endif
  return open(path, flags, mode);
}

extern "C" int kipc_dev_ioctl(int fd, unsigned long request, void* arg) {
#ifdef KIPC_DEVICES_ON_BROKER
  if (auto device = FindDevice(fd)) {
    if (request != KIPC_IOCTL_PACKET || arg == nullptr) {
      errno = EINVAL;
      return -1;
    }
    auto* packet = static_cast<kipc_msg_pkt_t*>(arg);
    return device->reader ? ReceivePacket(fd, *device, packet) : SendPacket(fd, *device, packet);
  }
#endif
  return ioctl(fd, request, arg);
}

extern "C" int kipc_dev_close(int fd) {
#ifdef KIPC_DEVICES_ON_BROKER
  {
    std::lock_guard<std::mutex> lock(DevicesMutex());
    Devices().erase(fd);
  }
#endif
  return close(fd);
}
