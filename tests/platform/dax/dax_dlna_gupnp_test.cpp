// The DLNA stand-in as an independent control point sees it: GUPnP 1.6
// (through PyGObject) builds its device proxy from the served description,
// calls actions and follows the evented UpdateID; and a server bound to
// every address. Runs in private namespaces: GUPnP's context opens its SSDP
// sockets on the loopback device, and nothing may listen on every address
// of the machine.

#include <gtest/gtest.h>

#include "dlna_test_device.h"

namespace {

TEST(DaxDlnaGupnpTest, ControlPointCallsActionsAndSeesEvents) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  dax_dlna_testing::TestDevice device;
  ASSERT_EQ(device.Open(), DAX_OK);
  dax_dlna_testing::ScriptProcess control_point(
      {DAX_E2E_PYTHON, DAX_GUPNP_CONTROL_POINT, device.Url("/DeviceDesc.xml"), "Echo|Text=a&b<c|Text,Count",
       "Fail||", "Raw||", "events"});
  EXPECT_EQ(control_point.Next(std::chrono::seconds(10)), "Echo ok a&b<c 1");
  EXPECT_EQ(control_point.Next().compare(0, 14, "Fail error 701"), 0);
  // A body without envelope is no SOAP answer to GUPnP.
  EXPECT_EQ(control_point.Next().compare(0, 9, "Raw error"), 0);
  EXPECT_EQ(control_point.Next(), "SUBSCRIBED");
  dax_dlna_testing::ExpectGupnpFollowsUpdateIds(control_point, [&] { device.Event("x"); });
}

TEST(DaxDlnaGupnpTest, ServerOnEveryAddressNamesNoAddressAndAnswersOnLoopback) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  dax_dlna_testing::TestDevice device;
  ASSERT_EQ(device.Open("http://0.0.0.0:0"), DAX_OK);
  DaxString ip;
  uint16_t port = 0;
  ASSERT_NE(device.GetDLNA(), nullptr);
  ASSERT_EQ(device.GetDLNA()->GetHTTPServerAddress(&ip, &port), DAX_OK);
  EXPECT_STREQ(ip.c_str(), "");
  EXPECT_EQ(port, device.Port());
  EXPECT_EQ(dax_dlna_testing::RunProcess("curl -s -f -o /dev/null " + device.Url("/DeviceDesc.xml")).status, 0);
}

}  // namespace
