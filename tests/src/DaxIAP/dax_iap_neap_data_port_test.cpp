// The "iapneap" data port: which requests its factory takes, the URL's
// parts, and the device it finds through the engine's device registry (the
// plug-in loaded as the engine loads it; its device is not open, so the
// attach is refused by the device).
#include <gtest/gtest.h>

#include "DaxClassFactory.h"
#include "DaxDataPortIAPNEAPSession.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "log_capture.h"

extern "C" VelmoraError DaxCreateDataPortIAPNEAPSession(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::LogCapture;

DaxClassAttributes Request(const char* url, const char* iid = IDaxDataPort::iid) {
  DaxClassAttributes attributes{};
  attributes.url = url;
  attributes.iid = iid;
  return attributes;
}

TEST(NativeSessionDataPort, TheFactoryTakesOnlyIapneapDataPortRequests) {
  LogCapture log;
  struct Case {
    const char* name;
    const char* url;
    const char* iid;
    bool with_source;
    VelmoraError result;
  } cases[] = {
      {"scheme iap", "iap://dev1?pid=3", IDaxDataPort::iid, false, DAXERR_NOT_MINE},
      {"another interface", "iapneap://dev1?pid=3", IDaxVfs::iid, false, DAXERR_NOT_MINE},
      {"no interface", "iapneap://dev1?pid=3", nullptr, false, DAXERR_NOT_MINE},
      {"no URL", nullptr, IDaxDataPort::iid, false, DAXERR_NOT_MINE},
      {"a source object", "iapneap://dev1?pid=3", IDaxDataPort::iid, true, DAXERR_NOT_MINE},
      {"no pid", "iapneap://dev1", IDaxDataPort::iid, false, DAXERR_INVALID_ARG},
      {"no device name", "iapneap://?pid=3", IDaxDataPort::iid, false, DAXERR_NOT_MINE},
      {"no such device class loaded", "iapneap://dev1?pid=3", IDaxDataPort::iid, false, DAXERR_NOT_MINE},
  };
  for (const Case& c : cases) {
    DaxClassAttributes attributes = Request(c.url, c.iid);
    // The factory only asks whether there is one; it is never used.
    if (c.with_source) attributes.source = reinterpret_cast<IDaxUnknown*>(&attributes);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DaxCreateDataPortIAPNEAPSession(&out, attributes), c.result) << c.name;
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << c.name << ": nothing handed out";
  }
  EXPECT_EQ(log.Count("URL is invalid, pid parameter is missing"), 1u);
  EXPECT_EQ(log.Count("Device URL iapneap://?pid=3 is invalid"), 1u);
  EXPECT_EQ(log.Count("ctor()"), 3u) << "objects are made only for requests of this factory";
}

TEST(NativeSessionDataPort, TheDeviceOfTheUrlIsAskedAndItsRefusalReturned) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_IAP_PLUGIN, &module), DAX_OK);
  g_class_factory.Options()->SetOption(DAXOPTION_IAP_AUTH_URL, "appleauth://chip");
  LogCapture log;
  DaxClassAttributes attributes = Request("iapneap://bluetooth://00:1B:DC:0F:AA:01?pid=3");
  void* out = nullptr;
  // The device exists but was never opened: the attach answers 30.
  EXPECT_EQ(DaxCreateDataPortIAPNEAPSession(&out, attributes), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log.Count("CreateDevice(bluetooth://00:1B:DC:0F:AA:01) returned 0"), 1u);
  EXPECT_EQ(log.Count("Error attaching native EAP session to iAP device: 30"), 1u);
  EXPECT_EQ(log.Count("Error detaching native EAP session from iAP device: 30"), 1u)
      << "the failed port still detaches as it goes";

  // Close lets the device go once: a second Close does not reach it.
  DaxDataPortIAPNEAPSession* port = new DaxDataPortIAPNEAPSession;
  port->AddRef();
  EXPECT_EQ(port->Create(attributes), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(port->Close(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(port->Close(), DAX_OK);
  size_t n = 0;
  uint8_t byte = 0;
  EXPECT_EQ(port->Send(&byte, 1, &n), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(port->Recv(&byte, 1, &n), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(port->Cancel(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(port->Enable(), DAXERR_NOT_AVAILABLE);
  log.Clear();
  port->Release();
  EXPECT_EQ(log.Count("Error detaching"), 0u) << "destroying after Close does not detach again";
}

}  // namespace
