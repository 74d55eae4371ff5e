// One device operation through the device view against the same operation
// on the device directly (a quiet recording device: the cost is the
// forwarding itself: a reference taken under the view's lock, the call,
// the reference dropped).
#include <benchmark/benchmark.h>

#include "DaxClassFactory.h"
#include "DaxVfsIAPDevice.h"
#include "recording_iap_device.h"

extern "C" VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& attributes);

namespace {

struct ViewAndDevice {
  IDaxVfsIAPDevice* view = nullptr;
  IDaxIAPDevice* device = nullptr;
  ViewAndDevice() {
    dax_iap_test::RecordingIAPDevice::Install();
    DaxClassAttributes attributes{};
    attributes.url = "iapdevice://bench";
    attributes.iid = IDaxVfsIAPDevice::iid;
    void* out = nullptr;
    if (DaxCreateVfsIAPDevice(&out, attributes) == DAX_OK) view = static_cast<IDaxVfsIAPDevice*>(out);
    void* found = nullptr;
    if (g_class_factory.Devices().Find(&found, "bench", "DaxIAPDevice", IDaxIAPDevice::iid) == DAX_OK)
      device = static_cast<IDaxIAPDevice*>(found);
  }
};

ViewAndDevice& Rig() {
  static ViewAndDevice rig;
  return rig;
}

void BM_DeviceDirect(benchmark::State& state) {
  IDaxIAPDevice* device = Rig().device;
  dax_iap_test::RecordingIAPDeviceScript::Get().quiet = true;
  for (auto _ : state) benchmark::DoNotOptimize(device->RequestWiFiInformation());
  dax_iap_test::RecordingIAPDeviceScript::Get().quiet = false;
}
BENCHMARK(BM_DeviceDirect);

void BM_ThroughDeviceView(benchmark::State& state) {
  IDaxVfsIAPDevice* view = Rig().view;
  dax_iap_test::RecordingIAPDeviceScript::Get().quiet = true;
  for (auto _ : state) benchmark::DoNotOptimize(view->RequestWiFiInformation());
  dax_iap_test::RecordingIAPDeviceScript::Get().quiet = false;
}
BENCHMARK(BM_ThroughDeviceView);

}  // namespace
