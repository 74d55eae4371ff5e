// The remote proxies repeated many times against a small in-process peer
// (tests/support/cpp/ddp_responder.h), which answers at once so that the
// repetitions cost only the client's side: ten thousand OpenIAP and
// CloseIAP pairs keep the stub's callback lists at one entry each and the
// resident memory flat, and a thousand proxies connected and torn down
// leave no transport or dispatcher thread behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DDPTransport.h"
#include "DaxClassAttributes.h"
#include "DaxVfsDDPIAPDevice.h"
#include "DaxVfsDDPIAPTrack.h"
#include "base/DaxIAPPowerUpdates.h"
#include "ddp_responder.h"

extern "C" VelmoraError DaxCreateVfsDDPIAPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsDDPIAPTrack(void** out, DaxClassAttributes& attributes);

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine: resident memory says
// nothing there.
const bool kSoakMeasuresMemory = false;
#else
const bool kSoakMeasuresMemory = true;
#endif

// The count of repetitions, smaller under valgrind (its environment says).
int SoakCount(const char* name, int count) {
  const char* given = getenv(name);
  return given && atoi(given) > 0 ? atoi(given) : count;
}

size_t SoakResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int got = fscanf(f, "%lu %lu", &size, &resident);
  fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

class SoakPowerClient : public IDaxIAPPowerUpdates {
 public:
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>&) override { return DAX_OK; }
};

TEST(DDPSoakTest, TenThousandOpenAndCloseIAPPairsKeepTheListsAndTheMemoryFlat) {
  DDPResponder responder(true);
  IDaxVfsIAPDevice* view = static_cast<IDaxVfsIAPDevice*>(DDPMakeProxy(
      &DaxCreateVfsDDPIAPDevice, responder.url("ddpiapdevice", "iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone"),
      IDaxVfsIAPDevice::iid));
  ASSERT_NE(view, nullptr);
  DaxSharedRef<SoakPowerClient> power;
  ASSERT_EQ(DaxSharedRef<SoakPowerClient>::Make(&power), DAX_OK);
  DaxIAPOpenParameters params;
  params.power_updates = DaxSharedRef<IDaxIAPPowerUpdates>(power);
  dax::ddp::IAPDeviceClient& stub = static_cast<DaxVfsDDPIAPDevice*>(view)->Stub();
  size_t warm = 0;
  const int pairs = SoakCount("DDP_SOAK_PAIRS", 10000);
  for (int pair = 0; pair < pairs; ++pair) {
    ASSERT_EQ(view->OpenIAP(params), DAX_OK) << "pair " << pair;
    ASSERT_EQ(view->CloseIAP(params), DAX_OK) << "pair " << pair;
    if (pair == pairs / 10 - 1) warm = SoakResidentBytes();
  }
  for (uint32_t list = 0; list < 16; ++list) EXPECT_EQ(stub.callback_count(list), list == 3 ? 1u : 0u) << list;
  size_t end = SoakResidentBytes();
  std::printf("resident memory after %d pairs %zu KiB, after %d %zu KiB\n", pairs / 10, warm / 1024, pairs,
              end / 1024);
  // A per-pair leak of even 100 bytes would show as 900 KB.
  if (kSoakMeasuresMemory && pairs >= 10000) {
    EXPECT_LT(end, warm + 512 * 1024);
  }
  view->Release();
}

TEST(DDPSoakTest, AThousandConnectionsTornDownLeaveNoThread) {
  DDPResponder responder(true);
  const std::string device_url = responder.url("ddpiapdevice", "iapdevice%3A%2F%2Fwifi%3A%2F%2Fphone");
  const std::string track_url = responder.url("ddpiaptrack", "iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone");
  const uint32_t transports = DDPTransportThread::RunningThreads();
  const uint32_t dispatchers = DDPSingleThreadDispatcher::RunningThreads();
  const int cycles = SoakCount("DDP_SOAK_CYCLES", 1000);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle % 2) {
      IDaxVfsIAPTrack* track =
          static_cast<IDaxVfsIAPTrack*>(DDPMakeProxy(&DaxCreateVfsDDPIAPTrack, track_url, IDaxVfsIAPTrack::iid));
      ASSERT_NE(track, nullptr) << "cycle " << cycle;
      track->Release();
    } else {
      IDaxVfsIAPDevice* view =
          static_cast<IDaxVfsIAPDevice*>(DDPMakeProxy(&DaxCreateVfsDDPIAPDevice, device_url, IDaxVfsIAPDevice::iid));
      ASSERT_NE(view, nullptr) << "cycle " << cycle;
      EXPECT_EQ(view->SwapCalls(), DAX_OK);
      view->Release();
    }
  }
  EXPECT_EQ(DDPTransportThread::RunningThreads(), transports);
  EXPECT_EQ(DDPSingleThreadDispatcher::RunningThreads(), dispatchers);
}

}  // namespace
