// The track cache component as the engine makes it: through the plug-in
// module by class name, and through its factory for what only the object
// shows (its second interface, its client). Server mode brings up a real
// cache server; the client reaches it over SOAP.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DaxClassAttributes.h"
#include "DaxClassFactory.h"
#include "DaxCloudCache.h"
#include "DaxPluginHost.h"
#include "cloudcache_test_support.h"
#include "queue_log_capture.h"

extern "C" VelmoraError DaxCreateCloudCache(void** out, DaxClassAttributes& attributes);

namespace {

using cloudcache_test::TempFolder;

class CloudcacheComponentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
    ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
    ASSERT_EQ(DaxPluginHost::Load(DAX_CLOUD_CACHE_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    IDaxOptions* options = g_class_factory.Options();
    options->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
    options->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
    ASSERT_EQ(system(("mkdir -p " + folder_.path() + "/a " + folder_.path() + "/b").c_str()), 0);
  }
  /// A component made by its factory, as the object it is.
  static DaxCloudCache* MakeObject() {
    DaxClassAttributes attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.iid = IDaxCloudCache::iid;
    void* out = nullptr;
    if (DaxCreateCloudCache(&out, attributes) != DAX_OK) return nullptr;
    return static_cast<DaxCloudCache*>(static_cast<IDaxCloudCache*>(out));
  }
  TempFolder folder_;
};

TEST_F(CloudcacheComponentTest, WithoutAConnectionOperationsAnswerWhatTheyLack) {
  QueueLogCapture log;
  DaxCloudCache* cache = MakeObject();
  ASSERT_NE(cache, nullptr);
  DaxString url;
  EXPECT_EQ(cache->GetServerURL(&url), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(cache->Reset("svc", "alice", 1), DAXERR_INVALID_ARG);
  EXPECT_EQ(cache->PausePrefetching(1), DAXERR_INVALID_ARG);
  EXPECT_EQ(cache->Control2(1, 2), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(cache->Control3(1, 2, 3), DAXERR_OUT_OF_MEMORY);
  EXPECT_EQ(cache->Cancel(), DAX_OK);
  EXPECT_EQ(cache->Enable(), DAX_OK);

  // The identifiers are known by identity: a copy of the text goes to the base.
  char copy[64];
  snprintf(copy, sizeof copy, "%s", IDaxCloudCache::iid);
  void* out = nullptr;
  EXPECT_EQ(cache->QueryInterface(&out, copy), DAXERR_NOT_MINE);
  EXPECT_EQ(cache->QueryInterface(nullptr, IDaxVfsCancelable::iid), DAXERR_INVALID_ARG);
  ASSERT_EQ(cache->QueryInterface(&out, IDaxVfsCancelable::iid), DAX_OK);
  static_cast<IDaxVfsCancelable*>(out)->Release();

  // A failed connection keeps the URL that was tried.
  EXPECT_EQ(cache->ConnectToServer("cloudcache://127.0.0.1:9/DeviceDesc.xml"), DAXERR_NOT_CONNECTED);
  ASSERT_EQ(cache->GetServerURL(&url), DAX_OK);
  EXPECT_STREQ(url.c_str(), "cloudcache://127.0.0.1:9/DeviceDesc.xml");
  EXPECT_EQ(cache->PausePrefetching(1), DAXERR_INVALID_ARG);

  cache->Delete();
  cache->Release();  // its destructor's teardown is the second one
  EXPECT_EQ(log.Count("redundant"), 1u);
}

TEST_F(CloudcacheComponentTest, ServerModeConnectsTheClientToTheLocalServer) {
  QueueLogCapture log;
  DaxCloudCache* cache = MakeObject();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->CreateServer((folder_.path() + "/a").c_str(), 64), DAX_OK);
  DaxString first;
  ASSERT_EQ(cache->GetServerURL(&first), DAX_OK);
  const std::string url = first.c_str();
  EXPECT_EQ(url.rfind("cloudcache://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("/DeviceDesc.xml?velmora_udn=uuid:"), std::string::npos) << url;

  EXPECT_EQ(cache->PausePrefetching(1), DAX_OK);
  EXPECT_EQ(log.Count("Pause(pause: 1)"), 1u);
  EXPECT_EQ(cache->PausePrefetching(0), DAX_OK);
  EXPECT_EQ(log.Count("Pause(pause: 0)"), 1u);
  EXPECT_EQ(cache->Reset("svc", "alice", 1), DAX_OK);
  EXPECT_EQ(cache->Reset("svc", "alice", 0), DAX_OK);
  EXPECT_EQ(cache->Control3(7, 8, 9), DAX_OK);
  DaxString call;
  ASSERT_EQ(cache->Client()->LastControlCall(&call), DAX_OK);
  EXPECT_STREQ(call.c_str(), "Control3(7, 8, 9)");

  // A second server is created and connected before the first one goes.
  const size_t logged = log.All().size();
  ASSERT_EQ(cache->CreateServer((folder_.path() + "/b").c_str(), 64), DAX_OK);
  DaxString second;
  ASSERT_EQ(cache->GetServerURL(&second), DAX_OK);
  EXPECT_NE(std::string(second.c_str()), url);
  EXPECT_EQ(cache->PausePrefetching(1), DAX_OK);
  const std::string order = log.All().substr(logged);
  const size_t created = order.find("->Create(" + folder_.path() + "/b, 64");
  const size_t connected = order.find("->ConnectToServer(" + std::string(second.c_str()) + ")");
  const size_t deleted = order.find("->Delete() count = 0");
  ASSERT_NE(created, std::string::npos) << order;
  ASSERT_NE(connected, std::string::npos) << order;
  ASSERT_NE(deleted, std::string::npos) << order;
  EXPECT_LT(created, connected) << order;
  EXPECT_LT(connected, deleted) << order;

  // A server that cannot be published (no service description, so no
  // DLNA device): 13, that server destroyed, the one in use still serving.
  g_class_factory.Options()->SetOption("engine.resource_folder", folder_.path().c_str());
  const size_t before_failure = log.All().size();
  EXPECT_EQ(cache->CreateServer((folder_.path() + "/a").c_str(), 64), DAXERR_NOT_AVAILABLE);
  g_class_factory.Options()->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
  EXPECT_EQ(log.All().substr(before_failure).find("->ConnectToServer("), std::string::npos);
  EXPECT_NE(log.All().substr(before_failure).find("->Delete() count = 0"), std::string::npos);
  DaxString kept;
  ASSERT_EQ(cache->GetServerURL(&kept), DAX_OK);
  EXPECT_STREQ(kept.c_str(), second.c_str());
  EXPECT_EQ(cache->PausePrefetching(0), DAX_OK);
  EXPECT_EQ(cache->PausePrefetching(1), DAX_OK);

  // A failing server leaves the one in use serving.
  g_class_factory.Options()->SetOption("cloudcache.base_url", "");
  EXPECT_EQ(cache->CreateServer((folder_.path() + "/a").c_str(), 64), DAXERR_INVALID_ARG);
  DaxString still;
  ASSERT_EQ(cache->GetServerURL(&still), DAX_OK);
  EXPECT_STREQ(still.c_str(), second.c_str());
  EXPECT_EQ(cache->PausePrefetching(0), DAX_OK);
  cache->Release();
}

TEST_F(CloudcacheComponentTest, TheEngineMakesItByClassNameFromThePlugIn) {
  void* out = nullptr;
  DaxClassIO io;
  memset(&io, 0, sizeof(io));
  ASSERT_EQ(g_class_factory.CreateInstance(&out, "", "DaxCloudCache", IDaxCloudCache::iid, io, 0), DAX_OK);
  IDaxCloudCache* cache = static_cast<IDaxCloudCache*>(out);
  ASSERT_EQ(cache->CreateServer((folder_.path() + "/a").c_str(), 64), DAX_OK);
  DaxString url;
  ASSERT_EQ(cache->GetServerURL(&url), DAX_OK);
  EXPECT_EQ(std::string(url.c_str()).rfind("cloudcache://127.0.0.1:", 0), 0u);
  EXPECT_EQ(cache->PausePrefetching(1), DAX_OK);
  EXPECT_EQ(cache->Reset("svc", "alice", 1), DAX_OK);
  cache->Release();
}

}  // namespace
