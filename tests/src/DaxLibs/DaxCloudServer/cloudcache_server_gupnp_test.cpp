// The cache server as GUPnP 1.6, an independent control point, sees it:
// track actions with their results and UPnP errors, the bare body of
// GetFunction refused as no envelope, the version-1 and "schemas-"-less
// response names accepted, and UpdateID events. Runs in private namespaces:
// GUPnP's context opens its SSDP sockets on the loopback device.

#include <gtest/gtest.h>

#include "DaxCloudCacheServer.h"
#include "cloudcache_test_support.h"
#include "dlna_test_device.h"

namespace {

TEST(CloudCacheServerGupnpTest, ControlPointCallsActionsAndSeesEvents) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
  options->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
  cloudcache_test::TempFolder folder;
  DaxCloudCacheServer server;
  ASSERT_EQ(server.Create(options, folder.path().c_str(), 64), DAX_OK);
  {
    dax_dlna_testing::ScriptProcess control_point(
        {DAX_E2E_PYTHON, DAX_GUPNP_CONTROL_POINT, std::string(server.GetHttpBaseURL()) + "/DeviceDesc.xml",
         "UpsertTrack|AdapterID=me;CacheUID=t1;RemoteURL=http://127.0.0.1:9/t1.mp3;CacheInfo=online,60|CacheUrl",
         "GetTrack|CacheUID=t1|RemoteUrl", "GetTrack|CacheUID=nothing|RemoteUrl",
         "UpsertFunction|CacheUID=t1;FunctionID=f;Input=i;Output=PGE+|", "GetFunction|CacheUID=t1;FunctionID=f;Input=i|",
         "RegisterTrackProvider|CallbackURL=http://127.0.0.1:9/;ProviderID=p|", "UpdateTrackProvider|ProviderID=p|",
         "events"});
    std::string upsert = control_point.Next(std::chrono::seconds(10));
    EXPECT_EQ(upsert.compare(0, 15 + strlen(server.GetHttpBaseURL()),
                             std::string("UpsertTrack ok ") + server.GetHttpBaseURL()),
              0)
        << upsert;
    EXPECT_EQ(control_point.Next(), "GetTrack ok http://127.0.0.1:9/t1.mp3");
    EXPECT_EQ(control_point.Next().compare(0, 18, "GetTrack error 701"), 0);
    EXPECT_EQ(control_point.Next(), "UpsertFunction ok");
    EXPECT_EQ(control_point.Next().compare(0, 17, "GetFunction error"), 0);
    EXPECT_EQ(control_point.Next(), "RegisterTrackProvider ok");
    EXPECT_EQ(control_point.Next(), "UpdateTrackProvider ok");
    EXPECT_EQ(control_point.Next(), "SUBSCRIBED");
    dax::basic_string uid;
    uid.assign("t1");
    dax_dlna_testing::ExpectGupnpFollowsUpdateIds(control_point, [&] {
      static_cast<IDaxCloudCacheStorageNotifier&>(server).NotifyTrackMetadataWritten(uid);
    });
  }
  server.Delete();
  options->Release();
}

TEST(CloudCacheServerGupnpTest, ControlPointDiscoversTheDeviceBySsdpAndCallsGetTrack) {
  // The test's own network namespace: its loopback device carries the SSDP
  // group, as a unit's network device does.
  ASSERT_EQ(dax_dlna_testing::RunProcess("ip link set lo multicast on && ip route replace 239.0.0.0/8 dev lo").status,
            0);
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  IDaxOptions* options = nullptr;
  ASSERT_EQ(DaxCreateOptions(&options), DAX_OK);
  options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
  options->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
  cloudcache_test::TempFolder folder;
  {
    DaxCloudCacheServer server;
    ASSERT_EQ(server.Create(options, folder.path().c_str(), 64), DAX_OK);
    std::string base = server.GetHttpBaseURL();
    // Two control points at once, each finding the device by its own
    // search (M-SEARCH for the device type, answered to each).
    dax_dlna_testing::ScriptProcess early({DAX_E2E_PYTHON, DAX_GUPNP_CONTROL_POINT, "--discover",
                                           "urn:schemas-example-com:device:CloudCacheServer:1",
                                           "GetTrack|CacheUID=nothing|RemoteUrl"});
    dax_dlna_testing::ScriptProcess control_point(
        {DAX_E2E_PYTHON, DAX_GUPNP_CONTROL_POINT, "--discover", "urn:schemas-example-com:device:CloudCacheServer:1",
         "UpsertTrack|AdapterID=me;CacheUID=t1;RemoteURL=http://127.0.0.1:9/t1.mp3;CacheInfo=online,60|CacheUrl",
         "GetTrack|CacheUID=t1|RemoteUrl"});
    std::string discovered = control_point.Next(std::chrono::seconds(35));
    EXPECT_EQ(discovered.compare(0, 11, "DISCOVERED "), 0) << discovered;
    EXPECT_NE(discovered.find(" " + base + "/DeviceDesc.xml"), std::string::npos) << discovered;
    EXPECT_EQ(control_point.Next().compare(0, 15, "UpsertTrack ok "), 0);
    EXPECT_EQ(control_point.Next(), "GetTrack ok http://127.0.0.1:9/t1.mp3");
    EXPECT_EQ(early.Next(std::chrono::seconds(35)).compare(0, 11, "DISCOVERED "), 0);
    EXPECT_EQ(early.Next().compare(0, 18, "GetTrack error 701"), 0);
    server.Delete();
  }
  options->Release();
}

}  // namespace
