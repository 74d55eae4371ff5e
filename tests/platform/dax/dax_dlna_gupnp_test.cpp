// The DLNA stand-in as an independent control point sees it: GUPnP 1.6
// (through PyGObject) builds its device proxy from the served description,
// calls actions and follows the evented UpdateID. Runs in private
// namespaces: GUPnP's context opens its SSDP sockets on the loopback device.

#include <gtest/gtest.h>

#include "dlna_test_device.h"

namespace {

TEST(DaxDlnaGupnpTest, ControlPointCallsActionsAndSeesEvents) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  dax_dlna_testing::TestDevice device;
  ASSERT_EQ(device.Open(), DAX_OK);
  dax_dlna_testing::ScriptProcess control_point(
      {DAX_E2E_PYTHON, DAX_GUPNP_CONTROL_POINT, device.Url("/DeviceDesc.xml"), "echo", "fail", "raw", "events"});
  EXPECT_EQ(control_point.Next(std::chrono::seconds(10)), "ECHO a&b<c 1");
  EXPECT_EQ(control_point.Next().compare(0, 14, "FAIL error 701"), 0);
  // A body without envelope is no SOAP answer to GUPnP.
  EXPECT_EQ(control_point.Next().compare(0, 9, "RAW error"), 0);
  EXPECT_EQ(control_point.Next(), "SUBSCRIBED");
  EXPECT_EQ(control_point.Next(), "UPDATEID 1");
  device.Event("x");
  EXPECT_EQ(control_point.Next(), "UPDATEID 2");
}

}  // namespace
