// The device manager's own life on the machine's udev (no Apple device
// here: arrivals and removals are tried end to end with the fake device in
// dax_transport_e2e): start, refusals, stop, also under ThreadSanitizer.

#include <gtest/gtest.h>

#include "DaxAppleDeviceManager.h"

namespace {

TEST(DaxAppleDeviceManagerTest, StartsOnceAndStopsCleanly) {
  DaxAppleDeviceManager manager;
  manager.Stop();  // not started: nothing happens
  EXPECT_EQ(manager.Start(nullptr, DaxClassIO{}, nullptr, nullptr), DAXERR_INVALID_ARG);
  ASSERT_EQ(manager.Start("DaxNoSuchDeviceClass", DaxClassIO{}, nullptr, nullptr), DAX_OK);
  EXPECT_EQ(manager.Start("DaxNoSuchDeviceClass", DaxClassIO{}, nullptr, nullptr), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(manager.Count(), 0u);
  manager.Stop();
  EXPECT_EQ(manager.Count(), 0u);
  // Started again after a stop; the destructor stops it.
  EXPECT_EQ(manager.Start("DaxNoSuchDeviceClass", DaxClassIO{}, nullptr, nullptr), DAX_OK);
}

}  // namespace
