// The iAP1 device against the fake Apple device's iAP1 device as a process
// (Bluetooth transport), with the real authentication component: Create
// identifies, authenticates and completes; ReCreate identifies again on the
// same link without a new probe (another URL is refused with 11); and open
// and close cycles leave no thread behind (five in the test run, a hundred
// under valgrind's leak checker with IAP1_OPEN_CYCLES=100); the identity
// the device learnt, as a listing shows it.

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "eventually.h"
#include "iap1_fake_device_rig.h"
#include "process_census.h"

namespace {

class Iap1FakeCyclesTest : public dax_iap_test::IAP1FakeDeviceRig {};

TEST_F(Iap1FakeCyclesTest, ReCreateIdentifiesAgainOnTheSameLink) {
  Connection c(transport_options);
  ASSERT_TRUE(c.made);
  DaxIAP1Device device;
  ASSERT_EQ(c.Create(&device, auth, options), DAX_OK);
  EXPECT_FALSE(fake->WaitEvent("iap1_signature").empty());
  // Another device's URL is not this device's: refused, nothing sent.
  EXPECT_EQ(device.ReCreate("bluetooth://00:1B:DC:0F:AA:03", c.params), DAXERR_INVALID_ARG);
  EXPECT_EQ(device.ReCreate(nullptr, c.params), DAXERR_INVALID_ARG);
  // The same URL: a second identification with authentication, on the
  // link that stays.
  EXPECT_EQ(device.ReCreate(kUrl, c.params), DAX_OK);
  std::string second = fake->WaitEvent("iap1_signature");
  EXPECT_NE(second.find("\"verified\": true"), std::string::npos) << second;
  c.transport.Abort();
  device.Delete();
}

TEST_F(Iap1FakeCyclesTest, TheIdentityAListingShows) {
  struct Case {
    const char* what;
    const char* device_keys;  // over the example device
    const char* name;
  } cases[] = {
      {"the device's name", "", "Desk iPod"},
      // A device without a name of its own goes by its software version.
      {"an empty name on 3.1.3", R"("name": "", "software_version": [3, 1, 3])", "iPod v3.1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFake(c.device_keys);
    ASSERT_TRUE(fake->Ready());
    Connection connection(transport_options);
    ASSERT_TRUE(connection.made);
    connection.NameExtendedLingo();
    DaxIAP1Device device;
    ASSERT_EQ(connection.Create(&device, auth, options), DAX_OK);
    DaxString name;
    device.State().Text(1, &name);
    // The zero byte that ends the device's text is no part of it.
    EXPECT_EQ(name.length(), strlen(c.name)) << name.c_str();
    IDaxPool* listing = nullptr;
    ASSERT_EQ(DaxCreatePool(&listing), DAX_OK);
    device.State().WriteDeviceInfo(listing, 0);
    DaxString text;
    EXPECT_EQ(listing->GetString(DAXMETANAME_VFS_NAME, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), c.name);
    EXPECT_EQ(listing->GetString(DAXMETANAME_DEVICE_IDENTIFICATION, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), "DESK0001");
    EXPECT_EQ(listing->GetString(DAXMETANAME_VFS_UUID, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), "DESK0001_iAP1");
    uint64_t id = 0;
    EXPECT_EQ(listing->GetUint64(DAXMETANAME_VFS_IAP1_ITUNES_DATABASE_ID, 0, 0, &id), DAX_OK);
    EXPECT_EQ(id, 0x0102030405060708u);
    // Second 1, minute 2, hour 3, day 4, month 5 of the year 600.
    EXPECT_EQ(listing->GetString(DAXMETANAME_VFS_IAP1_ITUNES_SYNC_TIME, 0, 0, &text), DAX_OK);
    EXPECT_STREQ(text.c_str(), "0600-05-04T03:02:01");
    uint32_t count = 0;
    EXPECT_EQ(listing->GetUint32(DAXMETANAME_VFS_IAP1_ITUNES_ITEM_COUNT, 0, 2, &count), DAX_OK);
    EXPECT_EQ(count, 20u);
    listing->Release();
    connection.transport.Abort();
    device.Delete();
  }
}

TEST_F(Iap1FakeCyclesTest, OpenCloseCyclesLeaveNoThreadBehind) {
  const char* wanted = getenv("IAP1_OPEN_CYCLES");
  const int cycles = wanted ? atoi(wanted) : 5;
  const int threads_before = CensusThreads();
  for (int i = 0; i < cycles; ++i) {
    Connection c(transport_options);
    ASSERT_TRUE(c.made) << "cycle " << i;
    DaxIAP1Device device;
    EXPECT_EQ(c.Create(&device, auth, options), DAX_OK) << "cycle " << i;
    // The fake's event lines are read as the cycles go: a full pipe would
    // stop it.
    EXPECT_FALSE(fake->WaitEvent("iap1_signature").empty()) << "cycle " << i;
    c.transport.Abort();
    device.Delete();
  }
  EXPECT_TRUE(dax_iap_test::Eventually([&] { return CensusThreads() <= threads_before; }))
      << CensusThreads() << " vs " << threads_before;
}

}  // namespace
