// The cache server against two doubles, over real HTTP: a recording track
// queue (what the provider actions and track events hand the queue) and a
// track storage that passes everything to the engine's one but fails the
// metadata loads with an injected error (the UPnP error each error becomes
// on the wire).

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxClassDevices.h"
#include "DaxCloudCacheServer.h"
#include "DaxDeviceClass.h"
#include "cloudcache_test_support.h"
#include "dlna_test_device.h"

namespace {

using cloudcache_test::TempFolder;
using dax_dlna_testing::RunProcess;

/// The queue's calls as lines, in order.
class RecordingTrackQueue : public IDaxCloudCacheTrackQueue {
 public:
  // Notes only whether a server URL was given, since its port differs from run to run, and then
  // the two limits. SetUp's options make this "Create url 3 7".
  VelmoraError Create(DaxCloudCacheStorage*, const TrackQueueConfig& config) override {
    Record("Create " + std::string(config.serverUrl.empty() ? "no-url" : "url") + " " +
           std::to_string(config.defaultPrefetchLimit) + " " + std::to_string(config.maxLookAhead));
    return DAX_OK;
  }
  VelmoraError Delete() override {
    Record("Delete");
    return DAX_OK;
  }
  VelmoraError RegisterProvider(const DaxString& provider, const DaxString& callback) override {
    Record("Register " + std::string(provider.c_str()) + " " + callback.c_str());
    return DAX_OK;
  }
  VelmoraError UnregisterProvider(const DaxString& provider) override {
    Record("Unregister " + std::string(provider.c_str()));
    return DAX_OK;
  }
  // The cache info closes the line as mode, lifetime and prefetch limit, joined by commas: "Update
  // p1 c7 t1 2,30,5".
  VelmoraError UpdateProvider(const DaxString& provider, const DaxString& cursor, const DaxString& uid,
                              const DaxCloudCommon::CacheInfo& info) override {
    Record("Update " + std::string(provider.c_str()) + " " + cursor.c_str() + " " + uid.c_str() + " " +
           std::to_string(info.mode) + "," + std::to_string(info.lifetimeMinutes) + "," +
           std::to_string(info.prefetchLimit));
    return DAX_OK;
  }
  VelmoraError Pause(bool pause) override {
    Record(pause ? "Pause 1" : "Pause 0");
    return DAX_OK;
  }
  // Appends two fixed tracks to whatever out already holds. It records no line, so asking for held
  // tracks does not change what Calls() ends with. A nonzero answer from resize or assign is
  // reported as out of memory.
  VelmoraError CopyHeldTracks(DaxArray<HeldTrack>* out) override {
    for (const char* uid : {"held1", "held2"}) {
      uint32_t at = out->length();
      if (out->resize(at + 1) || (*out)[at].cursor.assign("c") || (*out)[at].uid.assign(uid))
        return DAXERR_OUT_OF_MEMORY;
    }
    return DAX_OK;
  }
  // Records the uid, then the event's code and its error, so "TrackEvent t1 5 0" is code 5 without
  // an error.
  void NotifyTrackEvent(const DaxString& uid, const DaxTrackEventRecord& event) override {
    Record("TrackEvent " + std::string(uid.c_str()) + " " + std::to_string(event.code) + " " +
           std::to_string(event.error));
  }

  // Returns a copy made under the lock, so a test can walk it while server threads go on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  /// Waits, bounded, until line was recorded.
  bool WaitFor(const std::string& line) {
    // 500 rounds of 20 ms give about ten seconds before giving up. Each round compares whole lines
    // from the start of the list, so a line recorded before the call is found at once.
    for (int i = 0; i < 500; ++i) {
      for (const std::string& c : Calls())
        if (c == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // The one place that writes m_calls. The queue may be called from the server's threads while the
  // test reads, hence the lock.
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(line);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// --- The track storage double -----------------------------------------------

/// What the metadata loads of every track answer (0: the real answer).
std::atomic<VelmoraError> g_injectedLoadError{DAX_OK};

/// A track of the engine's storage whose metadata load fails on demand.
class InjectingTrack : public dax::trackstorage::Track {
 public:
  // real must not be null, because the methods below use it unchecked. Wrap() builds this object
  // only after a successful lookup.
  explicit InjectingTrack(dax::shared_ptr<dax::trackstorage::Track> real) : m_real(real) {}
  VelmoraError Uid(DaxString* out) override { return m_real->Uid(out); }
  VelmoraError UpsertResources(const ResourceItem* const* items, uint32_t count) override {
    return m_real->UpsertResources(items, count);
  }
  VelmoraError GetResource(const char* id, dax::shared_ptr<dax::trackstorage::Resource>* out) override {
    return m_real->GetResource(id, out);
  }
  VelmoraError RemoveResource(const char* id) override { return m_real->RemoveResource(id); }
  VelmoraError RemoveResources(const dax::basic_string* const* ids, uint32_t count) override {
    return m_real->RemoveResources(ids, count);
  }
  VelmoraError RequestResources(const ResourceRequest* const* requests, uint32_t count,
                                const char* client_id) override {
    return m_real->RequestResources(requests, count, client_id);
  }
  bool IsComplete() override { return m_real->IsComplete(); }
  VelmoraError QuotaFootprint(uint64_t* stored, uint64_t* missing) override {
    return m_real->QuotaFootprint(stored, missing);
  }
  VelmoraError LoadMetadata(dax::shared_ptr<dax::metadata::Container>* out) override {
    // Read once into a local, so the value tested is the value returned even if the test changes
    // it in between. With an injected error the real track is not asked and out stays untouched.
    VelmoraError injected = g_injectedLoadError.load();
    return injected ? injected : m_real->LoadMetadata(out);
  }
  VelmoraError StoreMetadata(const dax::shared_ptr<dax::metadata::Container>& container,
                             const dax::metadata::Hash& hash) override {
    return m_real->StoreMetadata(container, hash);
  }

 private:
  dax::shared_ptr<dax::trackstorage::Track> m_real;
};

/// The engine's track index, handing out injecting tracks.
class InjectingIndex : public dax::trackstorage::TrackIndex {
 public:
  explicit InjectingIndex(dax::shared_ptr<dax::trackstorage::TrackIndex> real) : m_real(real) {}
  VelmoraError GetQuota(dax::shared_ptr<dax::trackstorage::Quota>* out) override { return m_real->GetQuota(out); }
  VelmoraError GetTrack(const dax::basic_string& uid, dax::shared_ptr<dax::trackstorage::Track>* out) override {
    // The real index fills out first, and Wrap() then replaces the track in place. It gets the
    // pointer, not the track, so it sees what the lookup stored.
    return Wrap(m_real->GetTrack(uid, out), out);
  }
  VelmoraError GetOrCreateTrack(const dax::basic_string& uid,
                                dax::shared_ptr<dax::trackstorage::Track>* out) override {
    return Wrap(m_real->GetOrCreateTrack(uid, out), out);
  }
  VelmoraError DeleteTrack(const dax::basic_string& uid) override { return m_real->DeleteTrack(uid); }
  VelmoraError CancelRequests(const dax::basic_string& client, const dax::basic_string& uid,
                              const dax::basic_string& resource_id, const dax::basic_string& tag) override {
    return m_real->CancelRequests(client, uid, resource_id, tag);
  }
  VelmoraError ListTracks(DaxArray<DaxString*>* out) override { return m_real->ListTracks(out); }

 private:
  // Puts an injecting track around the one in *out. An error of the lookup passes through
  // unchanged, without a look at *out. Each lookup makes a new wrapper, which does no harm as
  // wrappers keep no state but the real track: the injected error is global and so reaches tracks
  // handed out earlier too.
  static VelmoraError Wrap(VelmoraError err, dax::shared_ptr<dax::trackstorage::Track>* out) {
    if (err) return err;
    dax::shared_ptr<dax::trackstorage::Track> wrapped = dax::shared_ptr<InjectingTrack>::make(*out);
    if (!wrapped) return DAXERR_OUT_OF_MEMORY;
    *out = wrapped;
    return DAX_OK;
  }
  dax::shared_ptr<dax::trackstorage::TrackIndex> m_real;
};

/// Device class "DaxTrackStorage" of this process: the engine's track
/// storage of the same folder inside, its index wrapped.
class InjectingTrackStorage final : public DaxDeviceClass,
                                    public IDaxTrackStorage,
                                    public IDaxTrackStorageInternalComponentsProvider {
 public:
  // The module's own factory. SetUpTestSuite sets it before this class is registered, and Create()
  // calls it without a null check.
  static DaxFactoryFn s_realFactory;

  // Every base's reference calls end in the device class's single counter, so a reference taken
  // through one interface can be released through another.
  int32_t AddRef() override { return DaxDeviceClass::AddRef(); }
  int32_t Release() override { return DaxDeviceClass::Release(); }
  // Each interface is a base at its own address within the object. As out is a void pointer, the
  // cast to the exact interface must happen here: the receiver casts straight back to that type,
  // as Create() and GetComponents() do. The reference added belongs to the caller.
  VelmoraError QueryInterface(void** out, const char* iid) override {
    if (!out) return DAXERR_INVALID_ARG;
    if (iid == IDaxTrackStorage::iid) {
      AddRef();
      *out = static_cast<IDaxTrackStorage*>(this);
      return DAX_OK;
    }
    if (iid == IDaxTrackStorageInternalComponentsProvider::iid) {
      AddRef();
      *out = static_cast<IDaxTrackStorageInternalComponentsProvider*>(this);
      return DAX_OK;
    }
    return DaxDeviceClass::QueryInterface(out, iid);
  }
  const char* GetClassName() override { return "DaxTrackStorage"; }
  VelmoraError Create(DaxClassAttributes& attributes) override {
    VelmoraError err = DaxDeviceClass::Create(attributes);
    void* out = nullptr;
    // Calls the module's factory directly, since the class name is registered for this double and
    // a lookup by name would lead back here. The same attributes are passed on. If a step fails,
    // m_real stays null and Delete() skips it.
    if (!err) err = s_realFactory(&out, attributes);
    if (!err) m_real = static_cast<IDaxTrackStorage*>(out);
    return err;
  }
  // Also called by the destructor, so it may run twice. Clearing m_real keeps the second run from
  // closing and releasing the real storage again.
  VelmoraError Delete() override {
    if (m_real) {
      m_real->Close();
      m_real->Release();
      m_real = nullptr;
    }
    return DaxDeviceClass::Delete();
  }
  // This and the two calls below forward without a null check, so they need a Create() that
  // succeeded.
  VelmoraError Open(uint64_t quota, IDaxTrackStorageProviderCallback* callback, IDaxUnknown** handle) override {
    return m_real->Open(quota, callback, handle);
  }
  VelmoraError Subscribe(IDaxCloudCacheStorageNotifier* notifier, IDaxUnknown** subscription) override {
    return m_real->Subscribe(notifier, subscription);
  }
  VelmoraError Close() override { return m_real->Close(); }
  // Where the double gets between server and storage: the real index is fetched through the
  // storage's internal interface and handed out wrapped, so tracks looked up through it are
  // injecting ones. The second component goes out as it is.
  VelmoraError GetComponents(dax::shared_ptr<dax::trackstorage::TrackIndex>* index,
                             dax::shared_ptr<IDaxUnknown>* second) override {
    void* view = nullptr;
    VelmoraError err = m_real->QueryInterface(&view, IDaxTrackStorageInternalComponentsProvider::iid);
    if (err) return err;
    auto* components = static_cast<IDaxTrackStorageInternalComponentsProvider*>(view);
    dax::shared_ptr<dax::trackstorage::TrackIndex> real;
    err = components->GetComponents(&real, second);
    // Comes before the error check so that the reference QueryInterface gave is returned on both
    // paths.
    components->Release();
    if (err) return err;
    *index = dax::shared_ptr<InjectingIndex>::make(real);
    return *index ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  }

 protected:
  // Protected, so outside code can't delete the object and has to go through Release().
  ~InjectingTrackStorage() override { Delete(); }

 private:
  IDaxTrackStorage* m_real = nullptr;
};

DaxFactoryFn InjectingTrackStorage::s_realFactory = nullptr;

VelmoraError CreateInjectingTrackStorage(void** out, DaxClassAttributes& attributes) {
  auto* storage = new (std::nothrow) InjectingTrackStorage;
  if (!storage) return DAXERR_OUT_OF_MEMORY;
  // Holds the object through Create() and QueryInterface(). The Release() below gives this
  // reference back: after success the caller's reference from QueryInterface() remains, and after
  // a failure nothing holds the object any more.
  storage->AddRef();
  VelmoraError err = storage->Create(attributes);
  if (!err) err = storage->QueryInterface(out, IDaxTrackStorage::iid);
  storage->Release();
  return err;
}

// --- The server -------------------------------------------------------------

class CloudCacheServerDoublesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
    ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
    // Registers once per process. The static pointer survives the suite, so a repeated run
    // (--gtest_repeat) skips this block.
    if (!InjectingTrackStorage::s_realFactory) {
      const DaxPluginModule* storage = nullptr;
      ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &storage), DAX_OK);
      // Must be set before the registration below, as the double's Create() calls it.
      InjectingTrackStorage::s_realFactory = storage->FindFactory("DaxCreateTrackStorage");
      ASSERT_NE(InjectingTrackStorage::s_realFactory, nullptr);
      ASSERT_EQ(g_class_factory.Devices().RegisterBuiltIn("DaxTrackStorage", CreateInjectingTrackStorage), DAX_OK);
    }
  }
  void SetUp() override {
    ASSERT_EQ(DaxCreateOptions(&options_), DAX_OK);
    // Port 0 lets the system choose a free port, which is why base_ is read back from the server
    // after Create.
    options_->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
    options_->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
    // Two different values, so the recorded Create line shows that neither limit is lost or
    // swapped with the other.
    options_->SetOption("cloudcache.prefetch_limit", "3");
    options_->SetOption("cloudcache.max_lookahead", "7");
    ASSERT_EQ(server_.Create(options_, folder_.path().c_str(), 64), DAX_OK);
    base_ = server_.GetHttpBaseURL();
  }
  void TearDown() override {
    // The injected error is global. It is reset here, which also runs after a failed assertion, so
    // it can't leak into the next test.
    g_injectedLoadError = DAX_OK;
    server_.Delete();
    options_->Release();
  }
  // Runs the UPnP client as a process of its own and returns what it printed. An action that
  // succeeds without output values gives an empty string.
  std::string Call(const std::string& action_and_args) {
    return RunProcess(std::string(DAX_E2E_PYTHON) + " " + DAX_UPNP_CLIENT + " call " + base_ + "/DeviceDesc.xml " +
                      action_and_args)
        .out;
  }

  TempFolder folder_;
  IDaxOptions* options_ = nullptr;
  // Declared before the server, which is built with its address. Members are destroyed in reverse
  // order, so the queue outlives the server.
  RecordingTrackQueue queue_;
  DaxCloudCacheServer server_{&queue_};
  std::string base_;
};

TEST_F(CloudCacheServerDoublesTest, ProviderActionsAndTrackEventsReachTheQueue) {
  // The calls run in this order against one server. A missing Pause counts as 0. "online,30,5"
  // arrives as mode 2, lifetime 30 and limit 5, while "online" without a comma arrives with mode 0
  // and lifetime 0 as well.
  const struct {
    const char* call;
    const char* recorded;
  } cases[] = {
      {"PausePrefetching Pause=1", "Pause 1"},
      {"PausePrefetching Pause=0", "Pause 0"},
      {"PausePrefetching", "Pause 0"},
      {"RegisterTrackProvider CallbackURL=http://127.0.0.1:9/cb ProviderID=p1", "Register p1 http://127.0.0.1:9/cb"},
      {"UpdateTrackProvider ProviderID=p1 TrackID=c7 CacheUID=t1 CacheInfo=online,30,5", "Update p1 c7 t1 2,30,5"},
      // No comma: the queue's default prefetch limit is asked for (-1).
      {"UpdateTrackProvider ProviderID=p1 TrackID=c8 CacheUID=t2 CacheInfo=online", "Update p1 c8 t2 0,0,-1"},
      {"UnRegisterTrackProvider ProviderID=p1", "Unregister p1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.call), "") << c.call;
    std::vector<std::string> calls = queue_.Calls();
    ASSERT_FALSE(calls.empty());
    // Read without waiting: the queue has to be called before the action is answered. The last
    // line must be this call's, so an extra queue call after it would fail the test too.
    EXPECT_EQ(calls.back(), c.recorded) << c.call;
  }
  // The first line stems from SetUp, before any action.
  EXPECT_EQ(queue_.Calls().front(), "Create url 3 7");

  // A track the storage deletes is a track event the queue forwards.
  ASSERT_EQ(Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=http://127.0.0.1:9/t1 CacheInfo=online,60 "
                 "ServiceID=svc UserID=alice")
                .compare(0, 9, "CacheUrl "),
            0);
  // Names the service and user that the track was stored with just above, so t1 is among the
  // tracks deleted.
  EXPECT_EQ(Call("Reset ServiceID=svc UserID=alice Mode=all"), "");
  // Unlike the provider actions, the event may reach the queue after the action's answer, so the
  // test waits for it.
  EXPECT_TRUE(queue_.WaitFor("TrackEvent t1 5 0"));

  DaxArray<DaxString> held;
  // The server hands on only the uids of the queue's held tracks, in the queue's order; the
  // cursors are dropped.
  ASSERT_EQ(server_.GetHeldTracks(&held), DAX_OK);
  ASSERT_EQ(held.length(), 2u);
  EXPECT_STREQ(held[1].c_str(), "held2");

  // After Delete the queue is gone and hears nothing more.
  ASSERT_EQ(server_.Delete(), DAX_OK);
  dax::basic_string uid;
  uid.assign("t9");
  // Calls the notifier directly, as the storage would. Were the event still forwarded, a line
  // starting with "TrackEvent t9" would follow "Delete" and the check below would fail.
  static_cast<IDaxCloudCacheStorageNotifier&>(server_).NotifyTrackEvent(uid, DaxTrackEventRecord{3, 0, 10000, 0, {}});
  std::vector<std::string> calls = queue_.Calls();
  EXPECT_EQ(calls.back(), "Delete");
}

TEST_F(CloudCacheServerDoublesTest, StorageErrorsBecomeTheirUPnPErrorsOnTheWire) {
  // The track must exist before errors are injected, as the injection sits in the track's metadata
  // load and not in its lookup. Only the first nine characters are compared, because the URL after
  // them holds the chosen port.
  ASSERT_EQ(Call("UpsertTrack AdapterID=me CacheUID=t1 RemoteURL=http://127.0.0.1:9/t1 CacheInfo=online,60")
                .compare(0, 9, "CacheUrl "),
            0);
  // Each row is an error of the storage and the exact text the client prints for it. The last two
  // rows share code 720, so on the wire they can't be told apart.
  const struct {
    VelmoraError injected;
    const char* answer;
  } cases[] = {
      {DAXERR_INVALID_ARG, "UPnPError 402 Invalid arguments\n"},
      {DAXERR_CANCELLED, "UPnPError 803 Server shutdown\n"},
      {DAXERR_TIMEOUT, "UPnPError 504 Request timed out\n"},
      {DAXERR_BUSY, "UPnPError 801 Service busy\n"},
      {113, "UPnPError 802 Connection to service failed\n"},
      {DAXERR_NOT_FOUND, "UPnPError 701 No such object\n"},
      {121, "UPnPError 800 Authentication failed\n"},
      {DAXERR_UNEXPECTED, "UPnPError 720 Cannot process the request\n"},
      {DAXERR_OUT_OF_MEMORY, "UPnPError 720 Cannot process the request\n"},
  };
  for (const auto& c : cases) {
    // The server runs in this process, so setting the global is enough to change its next answer;
    // only the client is a separate process.
    g_injectedLoadError = c.injected;
    EXPECT_EQ(Call("LoadTrackMetadata CacheUID=t1"), c.answer) << c.injected;
  }
  g_injectedLoadError = DAX_OK;
  // With the injection off, the same call reaches the real track. It has no metadata stored, so
  // the value after "Data" is empty.
  EXPECT_EQ(Call("LoadTrackMetadata CacheUID=t1"), "Data \n") << "the double passes everything else on";
}

}  // namespace
