// Figures of the device object in one run: open/close cycles per second of
// a device with recording protocol devices over a scripted transport (with
// version detection, and with iAP2 disabled so that no probe is sent),
// against a plain probe/reply exchange on the same scripted transport; and
// device operations per second through IDaxIAPDevice to a (quiet)
// recording iAP2 device, against the same calls made on that device
// directly, from one and from four threads.

#include <benchmark/benchmark.h>

#include "DaxClassFactory.h"
#include "DaxIAPDevice.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "recording_protocol_devices.h"
#include "scripted_transport.h"

namespace {

using dax_iap_test::Bytes;
using dax_iap_test::ProtocolScript;
using dax_iap_test::RecordingStacks;
using dax_iap_test::Wire;
using dax_iap_test::WireHook;

const Bytes kProbe = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

class Completion : public DaxIAPOpenCompletion {
 public:
  Completion() { Create(); }
};

struct Bench {
  Bench() : wire(std::make_shared<Wire>()), hook(wire), stacks(&script) {
    static bool loaded = false;
    if (!loaded) {
      const DaxPluginModule* module = nullptr;
      DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module);
      loaded = true;
    }
    DaxCreateOptions(&options);
    options->SetOption(DAXOPTION_IAP_AUTH_URL, "appleauth://chip");
    wire->reply = [](const Bytes& packet, int) { return packet == kProbe ? std::vector<Bytes>{kProbe} : std::vector<Bytes>(); };
  }
  ~Bench() { options->Release(); }

  /// One device made, opened as connector, closed and let go: its result.
  VelmoraError Cycle() {
    DaxClassAttributes attrs{};
    attrs.iid = IDaxIAPDevice::iid;
    attrs.url = "usb://1-1";
    attrs.io.options = options;
    void* out = nullptr;
    VelmoraError err = DaxCreateIAPDevice(&out, attrs);
    if (err) return err;
    DaxIAPDevice* device = static_cast<DaxIAPDevice*>(static_cast<IDaxIAPDevice*>(out));
    Completion completion;
    DaxIAPOpenParameters params;
    params.connector = 1;
    err = device->OpenIAP(params, &completion, nullptr);
    device->CloseIAP(params, &completion, nullptr);
    device->Delete();
    static_cast<IDaxIAPDevice*>(device)->Release();
    return err;
  }

  /// A device opened as connector on an iAP2 reply (null on failure).
  DaxIAPDevice* Opened() {
    DaxClassAttributes attrs{};
    attrs.iid = IDaxIAPDevice::iid;
    attrs.url = "usb://1-1";
    attrs.io.options = options;
    void* out = nullptr;
    if (DaxCreateIAPDevice(&out, attrs)) return nullptr;
    DaxIAPDevice* device = static_cast<DaxIAPDevice*>(static_cast<IDaxIAPDevice*>(out));
    DaxIAPOpenParameters params;
    params.connector = 1;
    if (device->OpenIAP(params, &opened, nullptr)) {
      Let(device);
      return nullptr;
    }
    return device;
  }
  void Let(DaxIAPDevice* device) {
    DaxIAPOpenParameters params;
    params.connector = 1;
    device->CloseIAP(params, &opened, nullptr);
    device->Delete();
    static_cast<IDaxIAPDevice*>(device)->Release();
  }

  std::shared_ptr<Wire> wire;
  WireHook hook;
  Completion opened;
  ProtocolScript script;
  RecordingStacks stacks;
  IDaxOptions* options = nullptr;
};

void BM_OpenCloseWithDetection(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    if (bench.Cycle()) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenCloseWithDetection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCloseIAP2Disabled(benchmark::State& state) {
  Bench bench;
  bench.options->SetOption(DAXOPTION_IAP2_ENABLED, "0");
  for (auto _ : state) {
    if (bench.Cycle()) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenCloseIAP2Disabled)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: the probe and its echo on the same kind of scripted stream,
// without a device.
void BM_PlainProbeEcho(benchmark::State& state) {
  Bench bench;
  ctli_create_params params{};
  params.url = "usb://1-1";
  DaxTransportFactory factory;
  DaxTransport* transport = nullptr;
  if (factory.CreateTransport(&params, "", "", &transport)) {
    state.SkipWithError("no transport");
    return;
  }
  DaxArray<uint8_t> chunk;
  for (auto _ : state) {
    size_t sent = 0;
    transport->Send(kProbe.data(), kProbe.size(), &sent);
    transport->Recv(chunk);
  }
  delete transport;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainProbeEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Device operations: a plain forward, a forward of a response, and a start
// with its update flag; the same three made on the protocol device itself.
class NullResponse final : public DaxIAPResponse {
 public:
  void OperationResult(VelmoraError) override {}
  void SetData(const void*, size_t) override {}
  bool IsActive() override { return true; }
};

Bench* g_ops_bench = nullptr;
DaxIAPDevice* g_ops_device = nullptr;

const char* const kOperationNames[] = {"SetMediaLibraryStatus", "NextTrack", "StartAssistiveTouch"};

void SetUpOperations(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_ops_bench = new Bench;
  g_ops_device = g_ops_bench->Opened();
  if (!g_ops_device) state.SkipWithError("open failed");
  g_ops_bench->script.quiet = true;
  state.SetLabel(kOperationNames[state.range(0)]);
}

void TearDownOperations(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_ops_bench->script.quiet = false;
  if (g_ops_device) g_ops_bench->Let(g_ops_device);
  delete g_ops_bench;
  g_ops_device = nullptr;
  g_ops_bench = nullptr;
}

void BM_OperationThroughDevice(benchmark::State& state) {
  SetUpOperations(state);
  NullResponse null_response;
  DaxIAPResponseRef response = DaxIAPResponseRef::Plain(&null_response);
  int64_t op = state.range(0);
  for (auto _ : state) {
    IDaxIAPDevice* device = g_ops_device;
    if (op == 0)
      benchmark::DoNotOptimize(device->SetMediaLibraryStatus(1));
    else if (op == 1)
      device->NextTrack(response);
    else
      benchmark::DoNotOptimize(device->StartAssistiveTouch());
  }
  state.SetItemsProcessed(state.iterations());
  TearDownOperations(state);
}
BENCHMARK(BM_OperationThroughDevice)->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();

void BM_OperationOnProtocolDevice(benchmark::State& state) {
  SetUpOperations(state);
  int64_t op = state.range(0);
  for (auto _ : state) {
    DaxIAP2ProtocolDevice* device = g_ops_bench->script.iap2_device;
    if (op == 0)
      benchmark::DoNotOptimize(device->SetMediaLibraryStatus(1));
    else if (op == 1)
      benchmark::DoNotOptimize(device->NextTrack());
    else
      benchmark::DoNotOptimize(device->StartAssistiveTouch());
  }
  state.SetItemsProcessed(state.iterations());
  TearDownOperations(state);
}
BENCHMARK(BM_OperationOnProtocolDevice)->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
