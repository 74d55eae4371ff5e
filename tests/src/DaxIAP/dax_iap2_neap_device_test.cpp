// Native External Accessory sessions through the device: an iAP2 device on
// Bluetooth to the fake Apple device as a process, its identification pool
// naming two watched protocols and one unwatched; the recording iAP2
// device makes the sessions as the iAP2 stack does.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "DaxMetaNames.h"
#include "DaxString.h"
#include "device_fixture.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "log_capture.h"

namespace {

using dax_iap_test::Completion;
using dax_iap_test::DeviceFixture;
using dax_iap_test::Eventually;
using dax_iap_test::LogCapture;

const char kDevice[] = "bluetooth://00:1B:DC:0F:AA:01";

// SetUp opens the device against the fake and returns only once the open has completed with
// DAX_OK, so each test starts on a linked device. The tests bring ports on- and offline at the
// fake and read the effect through the device's own calls, the script of recorded calls and the
// log.
class NativeSessionsOnTheDevice : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    hook.reset();  // the stand-in's own Bluetooth transport, to the fake
    fake.reset(new FakeAppleProcess({"--profile", "iap2-link"}, false, true));
    ASSERT_TRUE(fake->Ready());
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    // Data ports: 0 "neap:com.example.one", 1 "pneap:com.example.quiet", 2 "neap:com.example.two".
    const struct {
      const char* bundle;
      int watch;
    } protocols[] = {{"com.example.one", 1}, {"com.example.quiet", 0}, {"com.example.two", 1}};
    // Pool entries are numbered from 1 and data ports from 0, so the two differ by one: i = 2
    // writes "com.example.two" at pool index 3, and the tests attach it as session 2.
    for (uint32_t i = 0; i < 3; ++i) {
      pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, i + 1, i + 1);
      pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, i + 1, protocols[i].bundle);
      pool->AddUint32(DAXMETANAME_IAP_EAP_WATCH_NATIVE_SESSION, i + 1, static_cast<uint32_t>(protocols[i].watch));
    }
    device = MakeDevice(kDevice);
    ASSERT_NE(device, nullptr);
    params.connector = 1;
    params.max_probe_attempts = 3;
    params.identification_pool = pool;  // the parameters own the pool's reference
    params.transport_options.assign(fake->TransportOptions().c_str());
    ASSERT_EQ(device->OpenIAP(params, &opened, nullptr), DAX_OK);
    ASSERT_EQ(opened.Result(), DAX_OK);
  }
  void TearDown() override {
    // The deletion test has already let its device go and set the pointer to null, so Let is
    // reached with null after that test.
    Let(device);
    DeviceFixture::TearDown();
  }
  /// The device root's listing: (path, status) of each entry, and the counts.
  std::vector<std::pair<std::string, uint32_t>> Root(uint32_t* count) {
    IDaxPool* listing = nullptr;
    EXPECT_EQ(device->Browse(kDevice, &listing, 0, nullptr), DAX_OK);
    std::vector<std::pair<std::string, uint32_t>> entries;
    // A failed Browse returns before count is written, so callers start it at 0.
    if (!listing) return entries;
    listing->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, count);
    uint32_t total = 0, index = 0;
    listing->GetUint32(DAXMETANAME_VFS_TOTAL, 0, 0, &total);
    listing->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &index);
    EXPECT_EQ(total, *count);
    EXPECT_EQ(index, 1u);
    for (uint32_t i = 1; i <= *count; ++i) {
      DaxString path;
      // 99 is none of the statuses the tests expect, so an entry without a status shows up as a
      // mismatch and not as offline.
      uint32_t status = 99;
      listing->GetString(DAXMETANAME_VFS_PATH, 0, i, &path);
      listing->GetUint32(DAXMETANAME_VFS_IAP2_NATIVE_EAP_SESSION_STATUS, 0, i, &status);
      entries.emplace_back(path.c_str(), status);
    }
    // The paths were copied into std::string above, so the returned entries outlive the listing.
    listing->Release();
    return entries;
  }

  /// Brings a port on- or offline at the fake and waits until the
  /// watcher has told the iAP2 device.
  void Port(const std::string& command) {
    auto activity = [&] {
      auto calls = script.Calls();
      return std::count(calls.begin(), calls.end(), "iAP2 OnNativeEAPSessionActivity");
    };
    // Read before the command goes out. Read afterwards, a quick notification could already be in
    // the count, and the wait for a higher one would time out.
    auto before = activity();
    ASSERT_TRUE(fake->Command(command));
    ASSERT_TRUE(Eventually([&] { return activity() > before; })) << command;
  }

  std::unique_ptr<FakeAppleProcess> fake;
  IDaxPool* pool = nullptr;
  DaxIAPDevice* device = nullptr;
  DaxIAPOpenParameters params;
  Completion opened;
};

TEST_F(NativeSessionsOnTheDevice, TheRootListsTheWatchedSessionsAndTheirPortsCarryBytes) {
  EXPECT_TRUE(script.Has("iAP2 Create"));
  ASSERT_TRUE(fake->Command("online 0 echo"));
  ASSERT_TRUE(Eventually([&] { return script.Has("iAP2 OnNativeEAPSessionActivity"); }));
  uint32_t count = 0;
  auto root = Root(&count);
  ASSERT_EQ(count, 1u) << "the unwatched session ends the listing";
  EXPECT_EQ(root[0], std::make_pair(std::string("iapneap://") + kDevice + "?pid=0", 1u));

  IDaxIAPDevice* api = device;
  EXPECT_EQ(api->AttachNEAPSession(2), DAXERR_NOT_AVAILABLE) << "offline";
  EXPECT_EQ(api->AttachNEAPSession(1), DAXERR_NOT_AVAILABLE) << "not watched";
  ASSERT_EQ(api->AttachNEAPSession(0), DAX_OK);
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  int64_t sent = 0;
  ASSERT_EQ(api->SendNEAPData(0, hello, sizeof hello, &sent), DAX_OK);
  EXPECT_EQ(sent, 5);
  uint8_t back[8];
  uint64_t got = 0, total = 0;
  // The echo may come back in pieces. Each receive writes behind the bytes already there: after a
  // first piece of 2, the next call has room for 6 of the 8 and total moves on from 2.
  while (total < 5) {
    ASSERT_EQ(api->RecvNEAPData(0, back + total, sizeof back - total, &got), DAX_OK);
    total += got;
  }
  EXPECT_EQ(memcmp(back, hello, 5), 0);
  EXPECT_EQ(api->CancelNEAPSession(0), DAX_OK);
  EXPECT_EQ(api->SendNEAPData(0, hello, 1, &sent), DAXERR_CANCELLED);
  EXPECT_EQ(api->EnableNEAPSession(0), DAX_OK);
  EXPECT_EQ(api->DetachNEAPSession(0), DAX_OK);
}

TEST_F(NativeSessionsOnTheDevice, APortGoingOfflineWhileAttachedIsCancelledOnceAndDetachesWithoutEnable) {
  IDaxIAPDevice* api = device;
  Port("online 0 sink");
  ASSERT_EQ(api->AttachNEAPSession(0), DAX_OK);
  // Captured from here on, so the counts below cover only what follows the attachment.
  LogCapture log;
  Port("offline 0");
  EXPECT_EQ(log.Count("DataPort_Cancel(0)"), 1u) << "the watcher ends the port's transfers once";
  uint32_t count = 0;
  auto root = Root(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(root[0].second, 0u) << "went offline while attached lists as offline";
  uint8_t byte = 7;
  int64_t sent = 0;
  uint64_t received = 0;
  // The port ended by going offline and not through Cancel, so transfers report
  // DAXERR_NOT_AVAILABLE where the other test gets DAXERR_CANCELLED.
  EXPECT_EQ(api->SendNEAPData(0, &byte, 1, &sent), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(api->RecvNEAPData(0, &byte, 1, &received), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(api->DetachNEAPSession(0), DAX_OK);
  EXPECT_EQ(log.Count("DataPort_Enable(0)"), 0u) << "only a session cancelled through Cancel is enabled by detach";
  EXPECT_EQ(log.Count("DataPort_Cancel(0)"), 1u);
  EXPECT_EQ(api->AttachNEAPSession(0), DAXERR_NOT_AVAILABLE) << "detached to offline, not online";
  EXPECT_EQ(api->DetachNEAPSession(0), DAXERR_NOT_AVAILABLE);
}

TEST_F(NativeSessionsOnTheDevice, DeletingTheDeviceWhileTheWatcherWaitsReturnsWithinASecond) {
  ASSERT_TRUE(Eventually([&] {
    uint32_t count = 0;
    return Root(&count).size() == 1;
  })) << "the watcher runs";
  auto before = std::chrono::steady_clock::now();
  // No port changes state from here on, so nothing but the deletion itself can end the watcher's
  // wait.
  Let(device);
  // Keeps TearDown from letting the same device go a second time.
  device = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_TRUE(script.Has("iAP2 Release"));
}

}  // namespace
