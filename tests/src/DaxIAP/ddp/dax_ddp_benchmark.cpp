// A DDP request's round trip through the protocol layer and the engine's
// transport thread, beside a blocking write and read of the same bytes on a
// plain socket, over AF_UNIX and TCP loopback, with one and eight callers.
// Both sides talk to the same small responder: it reads a frame and answers
// error 0 with the same id. Eight callers share one connection in both
// cases (a proxy has one); the plain baseline serialises them with a mutex.
// Figures in docs/ddp.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxDDPProtocol.h"

namespace {

using dax::DDPProtocolImpl;
using dax::ReceivedBuffer;
using dax::shared_ptr;

bool ReadAll(int fd, uint8_t* data, size_t count) {
  while (count) {
    ssize_t n = recv(fd, data, count, 0);
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count) {
    ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Answers every frame with error 0 and its id; one thread per connection.
class Responder {
 public:
  explicit Responder(bool local) : m_local(local) {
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
        m_clients.push_back(c);
        m_workers.emplace_back([c] { Serve(c); });
      }
    });
  }
  ~Responder() {
    ::shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_acceptor.join();
    for (int c : m_clients) ::shutdown(c, SHUT_RDWR);
    for (std::thread& w : m_workers) w.join();
    for (int c : m_clients) close(c);
    if (m_local) {
      unlink(m_path.c_str());
      rmdir(m_dir.c_str());
    }
  }
  const DaxSockAddr& address() const { return m_address; }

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
  static void Serve(int c) {
    std::vector<uint8_t> body(1 << 16);
    uint8_t head[4];
    for (;;) {
      if (!ReadAll(c, head, 4)) return;
      uint32_t length = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
      if (length < 5 || length > body.size()) return;
      if (!ReadAll(c, body.data(), length)) return;
      uint8_t reply[14] = {0, 0, 0, 10, body[0], body[1], body[2], body[3],
                           static_cast<uint8_t>(body[4] ? 7 : 1), DDP_KIND_ERROR, 0, 0, 0, 0};
      if (!WriteAll(c, reply, sizeof reply)) return;
    }
  }

  bool m_local;
  int m_fd = -1;
  std::string m_dir, m_path;
  DaxSockAddr m_address;
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<int> m_clients;
  std::vector<std::thread> m_workers;
};

// The request every case sends: stub id, class, request name, two values.
void FillRequest(DDPWriteBuffer* b) {
  b->push_unsigned32(0x18);
  b->push_string("DaxVfsDDPIAPDevice");
  b->push_string("SendPowerSourceUpdate");
  b->push_unsigned16(1500);
  b->push_bool(true);
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

struct DDPClient {
  Responder responder;
  shared_ptr<DDPTransportThread> transport = shared_ptr<DDPTransportThread>::make();
  shared_ptr<DDPProtocolImpl> protocol = shared_ptr<DDPProtocolImpl>::make();
  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;

  explicit DDPClient(bool local) : responder(local) {
    protocol->set_self(protocol);
    transport->Create(local ? DAX_SOCKET_TYPE_LOCAL_STREAM : DAX_SOCKET_TYPE_TCP,
                      local ? DAX_SOCKET_FAMILY_LOCAL : DAX_SOCKET_FAMILY_INET);
    shared_ptr<DDPProtocolImpl> p = protocol;
    transport->connect(responder.address(), [this, p](VelmoraError) {
      p->start_receiving();
      std::lock_guard<std::mutex> lock(mutex);
      connected = true;
      cv.notify_all();
    });
    protocol->Create(shared_ptr<DDPTransport>(transport), nullptr);
    transport->start();
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return connected; });
  }
  ~DDPClient() {
    transport->Delete();
    protocol->detach_transport();
  }
};

DDPClient* g_ddp = nullptr;

void BM_DDPRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) g_ddp = new DDPClient(state.range(0) == 1);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    shared_ptr<DDPSharedWriteBuffer> b = g_ddp->protocol->create_buffer(0);
    FillRequest(b.get());
    ReceivedBuffer r = g_ddp->protocol->sync_send_buffer(b);
    VelmoraError e = -1;
    uint64_t pos = r.position;
    if (!r.buffer || r.buffer->get_error(&pos, &e) || e != 0) state.SkipWithError("bad reply");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportPercentiles(state, us);
  if (state.thread_index() == 0) {
    delete g_ddp;
    g_ddp = nullptr;
  }
}

struct PlainClient {
  Responder responder;
  int fd;
  std::mutex mutex;
  explicit PlainClient(bool local) : responder(local), fd(responder.connect_plain()) {}
  ~PlainClient() { close(fd); }
};

PlainClient* g_plain = nullptr;

void BM_PlainSocketRoundTrip(benchmark::State& state) {
  if (state.thread_index() == 0) g_plain = new PlainClient(state.range(0) == 1);
  std::vector<double> us;
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 24;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    DDPWriteBuffer b(id++, 0);
    FillRequest(&b);
    uint8_t reply[14];
    {
      std::lock_guard<std::mutex> lock(g_plain->mutex);
      if (!WriteAll(g_plain->fd, b.payload(), b.size()) || !ReadAll(g_plain->fd, reply, sizeof reply))
        state.SkipWithError("plain socket failed");
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ReportPercentiles(state, us);
  if (state.thread_index() == 0) {
    delete g_plain;
    g_plain = nullptr;
  }
}

// Argument: 1 AF_UNIX, 0 TCP loopback.
BENCHMARK(BM_DDPRoundTrip)->ArgName("unix")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainSocketRoundTrip)->ArgName("unix")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
