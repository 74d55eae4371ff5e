// The SDK facade's costs, each beside its plain baseline in the same run:
// one device operation through IDaxIAP, through the device view and on the
// device directly (a quiet recording device); one feature callback through
// its bridge and on the user instance directly; one operation through the
// facade on the remote proxy and on the proxy directly (tools/ddp_iap_server
// on loopback TCP). Logging at its default threshold.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ddp_iap_server_process.h"
#include "sdk_facade_rig.h"

namespace {

using dax_iap_test::RecordingIAPDeviceScript;

// Builds the in-process fixture in its constructor: the views are installed first, then the facade
// is opened, then the view is made, then the device is found. ok is set last, so a failure at any
// step leaves it false, and the benchmarks that need those pointers skip themselves.
struct SdkBenchRig {
  pub::IVelmoraIAP* facade = nullptr;
  IDaxVfsIAPDevice* view = nullptr;
  IDaxIAPDevice* device = nullptr;
  sdk_test::SdkRecordingUser user;
  bool ok = false;
  SdkBenchRig() {
    sdk_test::InstallSdkViews();
    pub::VelmoraIAPConfig config{};
    // The facade is handed the address of a member, so the rig must stay at one place while
    // callbacks can arrive; BenchRig keeps it in a static.
    config.power_updates = &user;
    facade = sdk_test::MakeFacade();
    pub::VelmoraIAPOpenResult result{};
    if (!facade || facade->Open("iap://bench", 0, &config, &result) != DAX_OK) return;
    DaxClassAttributes attributes{};
    attributes.url = "iapdevice://bench";
    attributes.iid = IDaxVfsIAPDevice::iid;
    void* out = nullptr;
    if (DaxCreateVfsIAPDevice(&out, attributes) != DAX_OK) return;
    view = static_cast<IDaxVfsIAPDevice*>(out);
    void* found = nullptr;
    // The name looked up is the host part of both URLs above, so "bench" has to change in all
    // three places together.
    if (g_class_factory.Devices().Find(&found, "bench", "DaxIAPDevice", IDaxIAPDevice::iid) != DAX_OK) return;
    device = static_cast<IDaxIAPDevice*>(found);
    ok = true;
  }
};

// The rig is built on the first call, which each benchmark makes before its timed loop, so setup
// is not measured.
SdkBenchRig& BenchRig() {
  static SdkBenchRig rig;
  return rig;
}

// The flag sits on the shared script and outlives a benchmark, so each one that sets it clears it
// again after its loop.
void SdkQuiet(bool quiet) { RecordingIAPDeviceScript::Get().quiet = quiet; }

void BM_OperationOnTheDevice(benchmark::State& state) {
  if (!BenchRig().ok) return state.SkipWithError("no rig");
  SdkQuiet(true);
  for (auto _ : state) benchmark::DoNotOptimize(BenchRig().device->RequestWiFiInformation());
  SdkQuiet(false);
}
BENCHMARK(BM_OperationOnTheDevice);

void BM_OperationThroughTheView(benchmark::State& state) {
  if (!BenchRig().ok) return state.SkipWithError("no rig");
  SdkQuiet(true);
  for (auto _ : state) benchmark::DoNotOptimize(BenchRig().view->RequestWiFiInformation());
  SdkQuiet(false);
}
BENCHMARK(BM_OperationThroughTheView);

void BM_OperationThroughTheFacade(benchmark::State& state) {
  if (!BenchRig().ok) return state.SkipWithError("no rig");
  SdkQuiet(true);
  for (auto _ : state) benchmark::DoNotOptimize(BenchRig().facade->RequestWiFiInformation());
  SdkQuiet(false);
}
BENCHMARK(BM_OperationThroughTheFacade);

// Needs no ok check: user is a plain member and exists even when the rig's setup stopped early.
void BM_CallbackOnTheUser(benchmark::State& state) {
  pub::VelmoraIAPPowerUpdateData update{};
  pub::IVelmoraIAPPowerUpdates* user = &BenchRig().user;
  for (auto _ : state) {
    benchmark::DoNotOptimize(user->PowerUpdate(&update));
    // Clearing is inside the timed loop here and in the bridge benchmark, so both figures carry
    // the same extra cost.
    BenchRig().user.Clear();
  }
}
BENCHMARK(BM_CallbackOnTheUser);

void BM_CallbackThroughTheBridge(benchmark::State& state) {
  if (!BenchRig().ok) return state.SkipWithError("no rig");
  DaxSharedRef<IDaxIAPPowerUpdates> bridge = RecordingIAPDeviceScript::Get().last_open.power_updates;
  DaxSharedRef<VelmoraIAPPowerUpdate> update;
  // Made once before the loop, so the allocation is not part of the callback's cost.
  DaxSharedRef<VelmoraIAPPowerUpdate>::Make(&update);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bridge->OnPowerUpdate(update));
    BenchRig().user.Clear();
  }
}
BENCHMARK(BM_CallbackThroughTheBridge);

struct SdkRemoteRig {
  DDPIAPServerProcess server{DDPIAPServerProcess::kTcp};
  pub::IVelmoraIAP* facade = nullptr;
  IDaxVfsIAPDevice* proxy = nullptr;
  bool ok = false;
  SdkRemoteRig() {
    sdk_test::InstallSdkViews();
    if (server.Url().empty()) return;
    sdk_test::SdkViewRequests::Get().real_remote = true;
    std::string url = "ddp://" + server.Url().substr(std::string("ddpiapdevice://").size()) + "?PATH=iap%3A%2F%2Fbench";
    facade = sdk_test::MakeFacade();
    pub::VelmoraIAPOpenResult result{};
    if (!facade || facade->Open(url.c_str(), 0, nullptr, &result) != DAX_OK) return;
    DaxClassAttributes attributes{};
    // Kept in a named string so that the pointer from c_str() stays valid through the create call
    // below.
    std::string proxy_url = server.Url() + "?PATH=iapdevice%3A%2F%2Fbench";
    attributes.url = proxy_url.c_str();
    attributes.iid = IDaxVfsIAPDevice::iid;
    attributes.flags = 0x18;
    void* out = nullptr;
    if (DaxCreateVfsDDPIAPDevice(&out, attributes) != DAX_OK) return;
    proxy = static_cast<IDaxVfsIAPDevice*>(out);
    ok = true;
    // The server reports every request on its standard output: read it,
    // or its pipe fills and it stops answering.
    drain = std::thread([this] {
      while (!stop) server.WaitEvent("none", 1);
    });
  }
  // The body runs before the members are destroyed, so the thread is joined while server still
  // exists. The join waits for the WaitEvent in progress to return, and is passed over when setup
  // failed before the thread started.
  ~SdkRemoteRig() {
    stop = true;
    if (drain.joinable()) drain.join();
  }
  std::atomic<bool> stop{false};
  std::thread drain;
};

SdkRemoteRig& RemoteRig() {
  static SdkRemoteRig rig;
  return rig;
}

void BM_RemoteOperationOnTheProxy(benchmark::State& state) {
  if (!RemoteRig().ok) return state.SkipWithError("no serving process");
  for (auto _ : state) benchmark::DoNotOptimize(RemoteRig().proxy->RequestWiFiInformation());
}
// Wall-clock time is used because the work happens in another process, which this thread's CPU
// time would not show. The fixed count matches the facade benchmark below.
BENCHMARK(BM_RemoteOperationOnTheProxy)->UseRealTime()->Iterations(5000);

void BM_RemoteOperationThroughTheFacade(benchmark::State& state) {
  if (!RemoteRig().ok) return state.SkipWithError("no serving process");
  for (auto _ : state) benchmark::DoNotOptimize(RemoteRig().facade->RequestWiFiInformation());
}
BENCHMARK(BM_RemoteOperationThroughTheFacade)->UseRealTime()->Iterations(5000);

}  // namespace
