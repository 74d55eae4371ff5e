#ifndef HEADUNIT_TEST_DDP_RESPONDER_H
#define HEADUNIT_TEST_DDP_RESPONDER_H

// A small in-process DDP peer for soak tests and benchmarks: it listens on
// AF_UNIX (in a directory of its own) or TCP loopback (a port the system
// picks) and answers every request at once, so that what is measured or
// repeated is the client's side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DDPBuffer.h"
#include "DaxClassAttributes.h"
#include "DaxSocket.h"
#include "DaxString.h"

inline bool DDPReadAll(int fd, uint8_t* data, size_t count) {
  while (count) {
    ssize_t n = recv(fd, data, count, 0);
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

inline bool DDPWriteAll(int fd, const uint8_t* data, size_t count) {
  while (count) {
    ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Answers every request with error 0 and its id (and the values below);
// one thread per connection.
class DDPResponder {
 public:
  explicit DDPResponder(bool local) : m_local(local) {
    if (local) {
      char dir[] = "/tmp/ddp_bench_XXXXXX";
      m_dir = mkdtemp(dir);
      m_path = m_dir + "/s.sock";
      m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      snprintf(un.sun_path, sizeof un.sun_path, "%s", m_path.c_str());
      bind(m_fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
      m_address.set_local(m_path.c_str());
    } else {
      m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
      socklen_t length = sizeof in;
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&in), &length);
      m_address.set_inet(DaxIpAddr(127, 0, 0, 1), ntohs(in.sin_port));
    }
    listen(m_fd, 16);
    m_acceptor = std::thread([this] {
      for (;;) {
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (!m_local) {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Connections their clients ended go first: a soak makes thousands.
        for (size_t i = 0; i < m_workers.size();) {
          if (m_workers[i]->done.load()) {
            m_workers[i]->thread.join();
            close(m_workers[i]->fd);
            m_workers.erase(m_workers.begin() + static_cast<long>(i));
          } else {
            ++i;
          }
        }
        std::unique_ptr<Worker> worker(new Worker);
        Worker* w = worker.get();
        w->fd = c;
        m_last_fd = c;
        w->thread = std::thread([this, w] {
          Serve(w->fd);
          w->done.store(true);
        });
        m_workers.push_back(std::move(worker));
      }
    });
  }
  ~DDPResponder() {
    ::shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_acceptor.join();
    for (auto& w : m_workers) ::shutdown(w->fd, SHUT_RDWR);
    for (auto& w : m_workers) {
      w->thread.join();
      close(w->fd);
    }
    if (m_local) {
      unlink(m_path.c_str());
      rmdir(m_dir.c_str());
    }
  }
  const DaxSockAddr& address() const { return m_address; }
  /// A proxy URL of scheme reaching this responder, with path as its "PATH"
  /// (given escaped).
  std::string url(const char* scheme, const char* path) const {
    DaxString text;
    m_address.toString(&text);
    return std::string(scheme) + "://" + text.c_str() + "?PATH=" + path;
  }
  /// The newest connection (-1 before one): requests of our own go there.
  int last_connection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last_fd;
  }
  /// Handle index (0 to 15) of the last OpenIAP.
  uint64_t open_handle(uint32_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < 16 ? m_handles[index] : 0;
  }
  /// Responses of the client that arrived (answers to requests of ours).
  uint64_t answers() const { return m_answers.load(); }

  int connect_plain() const {
    int fd = -1;
    if (m_local) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      snprintf(un.sun_path, sizeof un.sun_path, "%s", m_path.c_str());
      connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    } else {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(m_address.port());
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    }
    return fd;
  }

 private:
  // The reply of one request: error 0, and the values the remote proxies
  // read after it for the requests they need one of ("OpenIAP": a device
  // type; the track's "Create": values A and B and no metadata; "Read": as
  // many bytes as asked, each its offset's low byte).
  void Reply(const uint8_t* frame, size_t size, DDPWriteBuffer* out) {
    out->push_error(0);
    DDPReadBuffer in;
    if (in.assign(frame, size)) return;
    uint64_t pos = kDDPHeaderSize;
    uint32_t stub = 0;
    DaxString service, request;
    if (in.get_unsigned32(&pos, &stub) || in.get_string(&pos, &service) || in.get_string(&pos, &request)) return;
    if (request.cmp("OpenIAP") == 0) {
      // Six bools, a u32, a string and the pool's bytes come first.
      bool skipped = true;
      for (int i = 0; i < 9 && skipped; ++i) skipped = !in.skip(&pos);
      std::lock_guard<std::mutex> lock(m_mutex);
      for (uint32_t i = 0; i < 16 && skipped; ++i) skipped = !in.get_pointer(&pos, &m_handles[i]);
      out->push_unsigned32(2);
    } else if (request.cmp("Create") == 0 && service.cmp("DaxVfsDDPIAPTrack") == 0) {
      out->push_unsigned32(1);
      out->push_unsigned32(0);
      out->push_map(0);
    } else if (request.cmp("Read") == 0) {
      uint64_t count = 0;
      if (in.get_unsigned64(&pos, &count) || count > kDDPMaxLength / 2) return;
      std::vector<uint8_t> bytes(static_cast<size_t>(count));
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
      out->push_binary_array(bytes.data(), bytes.size());
      out->push_unsigned64(count);
    }
  }

  void Serve(int c) {
    std::vector<uint8_t> frame(4 + 1024);
    for (;;) {
      if (!DDPReadAll(c, frame.data(), 4)) return;
      uint32_t length = (frame[0] << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
      if (length < kDDPMinLength || length > kDDPMaxLength) return;
      if (frame.size() < 4 + static_cast<size_t>(length)) frame.resize(4 + static_cast<size_t>(length));
      if (!DDPReadAll(c, frame.data() + 4, length)) return;
      uint32_t id = (frame[4] << 24) | (frame[5] << 16) | (frame[6] << 8) | frame[7];
      uint8_t type = frame[8];
      // Responses of the client (to requests of ours) need no answer.
      if (type == 1 || type == 7) {
        m_answers.fetch_add(1);
        continue;
      }
      DDPWriteBuffer reply(id, static_cast<uint8_t>(type ? 7 : 1));
      Reply(frame.data(), 4 + length, &reply);
      if (!DDPWriteAll(c, reply.payload(), reply.size())) return;
    }
  }

  bool m_local;
  int m_fd = -1;
  std::string m_dir, m_path;
  DaxSockAddr m_address;
  std::thread m_acceptor;
  std::mutex m_mutex;
  struct Worker {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Worker>> m_workers;
  int m_last_fd = -1;
  uint64_t m_handles[16] = {};
  std::atomic<uint64_t> m_answers{0};
};

/// The object a proxy factory makes for url with flag word 0x18 (null when
/// it fails).
inline void* DDPMakeProxy(VelmoraError (*factory)(void**, DaxClassAttributes&), const std::string& url,
                          const char* iid) {
  DaxClassAttributes a = {};
  a.iid = iid;
  a.url = url.c_str();
  a.flags = 0x18;
  void* out = nullptr;
  return factory(&out, a) == DAX_OK ? out : nullptr;
}

#endif  // HEADUNIT_TEST_DDP_RESPONDER_H
