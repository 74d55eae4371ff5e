// A DDP request's round trip through the protocol layer and the engine's
// transport thread, beside a blocking write and read of the same bytes on a
// plain socket, over AF_UNIX and TCP loopback, with one and eight callers.
// Both sides talk to the same small responder: it reads a frame and answers
// error 0 with the same id. Then 192000-byte reads through "ddpiaptrack"
// against the same request on a plain socket, and callbacks of the serving
// process delivered per second. Eight callers share one connection in both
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
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassAttributes.h"
#include "DaxDDPProtocol.h"
#include "DaxVfsDDPIAPDevice.h"
#include "DaxVfsDDPIAPTrack.h"
#include "base/DaxIAPPowerUpdates.h"
#include "ddp_responder.h"

extern "C" VelmoraError DaxCreateVfsDDPIAPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsDDPIAPTrack(void** out, DaxClassAttributes& attributes);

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

// ---- the remote track's Read and the device's callbacks ---------------------

constexpr size_t kTrackReadBytes = 192000;

// Reads of 192000 bytes (about a second of 44.1 kHz stereo) through
// "ddpiaptrack", the responder sending that many bytes each time.
void BM_TrackProxyRead(benchmark::State& state) {
  DDPResponder responder(state.range(0) == 1);
  IDaxVfsIAPTrack* track = static_cast<IDaxVfsIAPTrack*>(
      DDPMakeProxy(&DaxCreateVfsDDPIAPTrack, responder.url("ddpiaptrack", "iaptrack%3A%2F%2Fwifi"),
                IDaxVfsIAPTrack::iid));
  if (!track) {
    state.SkipWithError("no track");
    return;
  }
  std::vector<uint8_t> buffer(kTrackReadBytes);
  for (auto _ : state) {
    size_t got = 0;
    if (track->Read(buffer.data(), buffer.size(), &got) || got != buffer.size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTrackReadBytes));
  track->Release();
}

// The same request written and its reply read with blocking calls on a
// plain socket, the bytes copied into the caller's buffer as Read does.
void BM_PlainSocketRead(benchmark::State& state) {
  DDPResponder responder(state.range(0) == 1);
  int fd = responder.connect_plain();
  DDPWriteBuffer request(0, 0);
  request.push_unsigned32(0x18);
  request.push_string("DaxVfsDDPIAPTrack");
  request.push_string("Read");
  request.push_unsigned64(kTrackReadBytes);
  std::vector<uint8_t> reply(kTrackReadBytes + 64), buffer(kTrackReadBytes);
  for (auto _ : state) {
    uint8_t head[4];
    if (!DDPWriteAll(fd, request.payload(), request.size()) || !DDPReadAll(fd, head, 4)) {
      state.SkipWithError("plain socket failed");
      break;
    }
    uint32_t length = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (length > reply.size() || !DDPReadAll(fd, reply.data(), length)) {
      state.SkipWithError("plain socket failed");
      break;
    }
    // id, type, error (5 bytes), then the array's kind and count.
    memcpy(buffer.data(), reply.data() + 5 + 5 + 5, kTrackReadBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTrackReadBytes));
  close(fd);
}

class BenchPowerClient : public IDaxIAPPowerUpdates {
 public:
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return DAX_OK;
  }
  std::atomic<uint64_t> calls{0};
};

// Power updates of the serving process, in batches of 100, each decoded,
// relayed to the client as an owned record and answered.
void BM_DeviceProxyCallbacks(benchmark::State& state) {
  DDPResponder responder(true);
  IDaxVfsIAPDevice* view = static_cast<IDaxVfsIAPDevice*>(
      DDPMakeProxy(&DaxCreateVfsDDPIAPDevice, responder.url("ddpiapdevice", "iapdevice%3A%2F%2Fwifi"),
                IDaxVfsIAPDevice::iid));
  DaxSharedRef<BenchPowerClient> power;
  DaxSharedRef<BenchPowerClient>::Make(&power);
  DaxIAPOpenParameters params;
  params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(power);
  if (!view || view->OpenIAP(params)) {
    state.SkipWithError("no device");
    if (view) view->Release();
    return;
  }
  int fd = responder.last_connection();
  uint64_t handle = responder.open_handle(3);
  std::vector<uint8_t> batch;
  uint32_t id = 0x80000000u;
  for (int i = 0; i < 100; ++i) {
    DDPWriteBuffer b(id++, 0);
    b.push_string("dax::ddp::IIAPPowerUpdates");
    b.push_string("OnPowerUpdate");
    b.push_pointer(handle);
    b.push_bool(true);
    b.push_unsigned16(1500);
    for (int k = 0; k < 3; ++k) b.push_bool(false);
    b.push_unsigned8(0);
    for (int k = 0; k < 3; ++k) b.push_bool(false);
    b.push_unsigned8(0);
    b.push_bool(false);
    b.push_unsigned16(0);
    batch.insert(batch.end(), b.payload(), b.payload() + b.size());
  }
  uint64_t expected = responder.answers();
  for (auto _ : state) {
    expected += 100;
    if (!DDPWriteAll(fd, batch.data(), batch.size())) {
      state.SkipWithError("write failed");
      break;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (responder.answers() < expected && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
  if (power->calls.load() != static_cast<uint64_t>(state.iterations()) * 100) state.SkipWithError("callbacks lost");
  view->CloseIAP(params);
  view->Release();
}

BENCHMARK(BM_TrackProxyRead)->ArgName("unix")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_PlainSocketRead)->ArgName("unix")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_DeviceProxyCallbacks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
