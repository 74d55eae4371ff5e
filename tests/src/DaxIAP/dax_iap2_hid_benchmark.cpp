// A key press through the HID object until its AccessoryHIDReport is on
// the wire (the transport's send of an engine linked to a scripted
// device), beside the engine's AccessoryHIDReport call alone until the
// same. The media remote is the project's default one, started before the
// timing; each iteration is a press and a release (two reports), the
// baseline two reports of the same bytes.

#include <benchmark/benchmark.h>

#include <mutex>

#include "DaxIAP2.h"
#include "DaxIAP2HID.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "iap2_engine_rig.h"

namespace {

using dax_iap_test::Iap2EngineRig;

/// An engine on the scripted wire and the HID object with the default media remote started.
struct HidBenchRig {
  HidBenchRig() {
    created = rig.Create();
    hid.Create(&rig.transport, false);
    rig.pool.Text(DAXMETANAME_IAP_HID_COMPONENT_NAME, 1, "Remote")
        .U32(DAXMETANAME_IAP_HID_COMPONENT_FUNCTION, 1, 1)
        .U32(DAXMETANAME_IAP_HID_VENDOR_ID, 1, 0x05AC)
        .U32(DAXMETANAME_IAP_HID_PRODUCT_ID, 1, 0x023C)
        .U32(DAXMETANAME_IAP_SEND_MSGS, 51, DaxIAP2HID::kStartHIDMessage);
    rig.pool.pool->AddData(DAXMETANAME_IAP_HID_REPORT_DESCRIPTOR, 1, kDaxIAPDefaultHIDReportDescriptor,
                           sizeof kDaxIAPDefaultHIDReportDescriptor);
    hid.OnIdentifyHID(1);
    hid.SetupHID(rig.pool.pool);
    hid.StartPlaybackHID(rig.engine, rig.pool.pool);
    // The first report waits for the start's window: out of the timing.
    hid.KeyUserEvent(rig.engine, 2, 1, 0);
    WaitSends(Sends() + 1);
  }
  size_t Sends() {
    std::lock_guard<std::mutex> lock(rig.wire->mutex);
    return rig.wire->sent.size();
  }
  void WaitSends(size_t n) { rig.wire->WaitFor([&] { return rig.wire->sent.size() >= n; }); }

  Iap2EngineRig rig;
  DaxIAP2HID hid;
  VelmoraError created = DAX_OK;
};

void BM_KeyPressToTheWire(benchmark::State& state) {
  HidBenchRig bench;
  if (bench.created) state.SkipWithError("the engine was not created");
  for (auto _ : state) {
    size_t before = bench.Sends();
    bench.hid.KeyUserEvent(bench.rig.engine, 1, 1, 0);
    bench.hid.KeyUserEvent(bench.rig.engine, 2, 1, 0);
    bench.WaitSends(before + 2);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
}

void BM_AccessoryHIDReportToTheWire(benchmark::State& state) {
  HidBenchRig bench;
  if (bench.created) state.SkipWithError("the engine was not created");
  const uint8_t press[2] = {0x02, 0x00}, release[2] = {0x00, 0x00};
  for (auto _ : state) {
    size_t before = bench.Sends();
    bench.rig.engine.AccessoryHIDReport(1, press, sizeof press);
    bench.rig.engine.AccessoryHIDReport(1, release, sizeof release);
    bench.WaitSends(before + 2);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
}

}  // namespace

BENCHMARK(BM_AccessoryHIDReportToTheWire)->UseRealTime();
BENCHMARK(BM_KeyPressToTheWire)->UseRealTime();
