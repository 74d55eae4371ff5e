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
#include "ddp_responder.h"

namespace {

using dax::DDPProtocolImpl;
using dax::ReceivedBuffer;
using dax::shared_ptr;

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
  DDPResponder responder;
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
  DDPResponder responder;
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
      if (!DDPWriteAll(g_plain->fd, b.payload(), b.size()) || !DDPReadAll(g_plain->fd, reply, sizeof reply))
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
