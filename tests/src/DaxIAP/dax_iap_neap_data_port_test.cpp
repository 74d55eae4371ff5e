// The "iapneap" data port: which requests its factory takes, the URL's
// parts, and the device it finds through the engine's device registry (the
// test plug-in loaded as the engine loads it), whose refusal it returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DaxClassFactory.h"
#include "DaxDataPortIAPNEAPSession.h"
#include "DaxIAPOpenCompletion.h"
#include "DaxIAPOpenParameters.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "log_capture.h"

// Calls the port's factory directly with tables of requests and checks the returned code, the out
// pointer and the log lines, since a code alone does not show how far a request got. One test uses
// requests that fail before a device is found. The other first creates devices in the global
// registry, then names them in the URL and lets the factory find them there. Plug-ins and the
// authentication option are set before a device is created; at the end of a row its device is
// closed, disconnected and released, in that order.
extern "C" VelmoraError DaxCreateDataPortIAPNEAPSession(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::LogCapture;

// Sets only these two fields. Null passes through for either, which is how the rows without a URL
// or an interface are made.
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
    // A non-null marker, so that a factory which clears the pointer on refusal is caught as well
    // as one which stores an object.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DaxCreateDataPortIAPNEAPSession(&out, attributes), c.result) << c.name;
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << c.name << ": nothing handed out";
  }
  EXPECT_EQ(log.Count("URL is invalid, pid parameter is missing"), 1u);
  EXPECT_EQ(log.Count("Device URL iapneap://?pid=3 is invalid"), 1u);
  // The last three rows have the right scheme and interface and no source, so they get as far as a
  // constructed port and fail in it; the first five are refused before that. The final row also
  // relies on this test loading no plug-in.
  EXPECT_EQ(log.Count("ctor()"), 3u) << "objects are made only for requests of this factory";
}

TEST(NativeSessionDataPort, TheDeviceOfTheUrlIsAskedAndItsRefusalReturned) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_IAP_PLUGIN, &module), DAX_OK);
  g_class_factory.Options()->SetOption(DAXOPTION_IAP_AUTH_URL, "appleauth://chip");
  // Devices of the engine's registry, opened as connector over Bluetooth to
  // the fake Apple device as a process (the plug-in's protocol devices
  // answer everything with 0), or never opened.
  struct Case {
    const char* name;
    const char* device;
    const char* profile;  ///< null: never opened
    bool native;          ///< one watched native protocol, data port 0, offline
    // With one native protocol on data port 0, pid 0 names a known port that is offline, while pid
    // 5 names none, so the two rows get different refusals.
    uint32_t pid;
    VelmoraError result;
  } cases[] = {
      {"a device never opened", "bluetooth://00:1B:DC:0F:AA:01", nullptr, false, 0, DAXERR_NOT_CONNECTED},
      {"an iAP1 device", "bluetooth://00:1B:DC:0F:AA:02", "iap1-ack", false, 0, 162},
      {"an iAP2 device, its port offline", "bluetooth://00:1B:DC:0F:AA:03", "iap2-link", true, 0,
       DAXERR_NOT_AVAILABLE},
      {"an iAP2 device, no such port", "bluetooth://00:1B:DC:0F:AA:04", "iap2-link", true, 5, DAXERR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the completion and the parameters, so it is destroyed after them and the
    // process is still there when CloseIAP runs below.
    std::unique_ptr<FakeAppleProcess> fake;
    IDaxIAPDevice* device = nullptr;
    DaxIAPOpenCompletion opened;
    ASSERT_EQ(opened.Create(), DAX_OK);
    DaxIAPOpenParameters params;
    params.connector = 1;
    params.max_probe_attempts = 3;
    if (c.profile) {
      fake.reset(new FakeAppleProcess({"--profile", c.profile}, false, c.native));
      ASSERT_TRUE(fake->Ready());
      DaxClassIO io = {};
      io.options = g_class_factory.Options();
      void* out = nullptr;
      ASSERT_EQ(g_class_factory.Devices().Create(&out, c.device, "DaxIAPDevice", IDaxIAPDevice::iid, io, 0, nullptr),
                DAX_OK);
      device = static_cast<IDaxIAPDevice*>(out);
      if (c.native) {
        ASSERT_EQ(DaxCreatePool(&params.identification_pool), DAX_OK);  // the parameters own it
        params.identification_pool->AddUint32(DAXMETANAME_IAP_EAP_NATIVE_TRANSPORT_ID, 1, 1);
        params.identification_pool->AddString(DAXMETANAME_IAP_EAP_APP_BUNDLE_ID, 1, "com.example.one");
      }
      params.transport_options.assign(fake->TransportOptions().c_str());
      ASSERT_EQ(device->OpenIAP(params, &opened, nullptr), DAX_OK);
      ASSERT_EQ(opened.WaitToComplete(), DAX_OK);
      // The session list of the device root appears once the watcher runs.
      if (c.native) {
        // The port must not be asked before its session is listed. A failed Browse leaves the
        // count at 0 and leads to another try; each try releases the listing it got.
        ASSERT_TRUE(dax_iap_test::Eventually([&] {
          IDaxPool* listing = nullptr;
          uint32_t count = 0;
          if (device->Browse(c.device, &listing, 0, nullptr) == DAX_OK && listing) {
            listing->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
            listing->Release();
          }
          return count == 1;
        }));
      }
    }
    LogCapture log;
    // The device name has a scheme of its own, so the URL holds "://" twice. The whole text
    // between the first one and "?pid=" must come out as the name, which the CreateDevice log line
    // confirms.
    std::string url = std::string("iapneap://") + c.device + "?pid=" + std::to_string(c.pid);
    DaxClassAttributes attributes = Request(url.c_str());
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DaxCreateDataPortIAPNEAPSession(&out, attributes), c.result);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "nothing handed out";
    EXPECT_EQ(log.Count(std::string("CreateDevice(") + c.device + ") returned 0"), 1u);
    EXPECT_EQ(log.Count("Error attaching native EAP session to iAP device: " + std::to_string(c.result)), 1u);
    // The device refuses the detach just as it refused the attach, so the attempt shows up as an
    // error line.
    EXPECT_EQ(log.Count("Error detaching native EAP session from iAP device: "), 1u)
        << "the failed port still detaches as it goes";
    if (device) {
      DaxIAPOpenCompletion closed;
      ASSERT_EQ(closed.Create(), DAX_OK);
      EXPECT_EQ(device->CloseIAP(params, &closed, nullptr), DAX_OK);
      void* identity = nullptr;
      // Disconnect takes the IDaxDevice interface, and asking for it adds a reference that has to
      // be released besides the one from Create.
      ASSERT_EQ(device->QueryInterface(&identity, IDaxDevice::iid), DAX_OK);
      EXPECT_EQ(g_class_factory.Devices().Disconnect(static_cast<IDaxDevice*>(identity), nullptr), DAX_OK);
      static_cast<IDaxDevice*>(identity)->Release();
      device->Release();
    }
  }

  // Close lets the device go once: a second Close does not reach it.
  LogCapture log;
  DaxClassAttributes attributes = Request("iapneap://bluetooth://00:1B:DC:0F:AA:01?pid=3");
  DaxDataPortIAPNEAPSession* port = new DaxDataPortIAPNEAPSession;
  port->AddRef();
  // A failed Create still leaves the port holding the device: the first Close reaches it and
  // returns its refusal, the second finds nothing to detach and succeeds.
  EXPECT_EQ(port->Create(attributes), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(port->Close(), DAXERR_NOT_CONNECTED);
  EXPECT_EQ(port->Close(), DAX_OK);
  size_t n = 0;
  uint8_t byte = 0;
  EXPECT_EQ(port->Send(&byte, 1, &n), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(port->Recv(&byte, 1, &n), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(port->Cancel(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(port->Enable(), DAXERR_NOT_AVAILABLE);
  // Drops the error line of the first Close, so the count below covers only the destruction.
  log.Clear();
  port->Release();
  EXPECT_EQ(log.Count("Error detaching"), 0u) << "destroying after Close does not detach again";
}

}  // namespace
