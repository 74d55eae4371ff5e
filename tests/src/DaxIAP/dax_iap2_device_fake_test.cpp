// The iAP2 device object against the fake Apple device as a process over the
// Bluetooth transport (an AF_UNIX socket in the fake's own directory), with
// the project's authentication module: how each start-up ends, an unplug in
// each of its waits, and a close and an unplug while four front-end threads
// call operations; four threads browsing while the fake changes the queue
// and the library; two threads calling SetSpeed through the media remote.
// Also run under ThreadSanitizer: the link's threads, the front-end threads
// and the test all reach the device at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxIAPDeviceEntries.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "counting_library_client.h"
#include "eventually.h"
#include "fake_apple_process.h"
#include "iap2_browse_rig.h"
#include "iap2_fake_keys.h"
#include "log_capture.h"
#include "transport/DaxIAPTransport.h"

namespace dax_iap_test {
namespace {

const char kDeviceFakeUrl[] = "bluetooth://00:1B:DC:0F:AA:02";

/// The device core's error sink: every error after Create, in order.
class DeviceFakeErrorSink : public IDaxIAPDeviceErrorSink {
 public:
  void OnIAPDeviceError(VelmoraError error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(error);
  }
  std::vector<VelmoraError> Errors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }

 private:
  std::mutex m_mutex;
  std::vector<VelmoraError> m_errors;
};

/// An event sink that only counts what reaches it.
class DeviceFakeCountingSink : public IDaxEventSink {
 public:
  int32_t AddRef() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  int32_t Release() override { return 1; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent&) override {
    ++events;
    return DAX_OK;
  }
  std::atomic<int> events{0};
};

/// One connection as the device core makes it: the fake, the transport,
/// the authentication provider and the device object.
class DeviceFakeConnection {
 public:
  DeviceFakeConnection(const std::string& keys, const std::vector<std::string>& fake_options,
                       const std::string& auth_extra = "")
      : fake(fake_options, false, false) {
    if (!fake.Ready() || DaxCreateOptions(&options) != DAX_OK) return;
    auth = Iap2FakeAuth(keys, options, auth_extra);
    if (!auth || DaxCreatePool(&pool) != DAX_OK) return;
    if (add_to_metapool(pool, iAP2_meta_entries, iAP2_meta_entries_count) != DAX_OK) return;
    pool->AddUint32(DAXMETANAME_IAP_SEND_MSGS, 90, 0xEA02);
    transport_options = fake.TransportOptions();
    ctli_create_params params{};
    params.url = kDeviceFakeUrl;
    params.options = transport_options.c_str();
    if (transport.Create(&params, nullptr) != DAX_OK) return;
    open.SetPool(pool);
    ready = true;
  }
  ~DeviceFakeConnection() {
    // The device core's close: abort the transport so that blocked link
    // threads return, then delete the protocol device.
    transport.Abort();
    iap2.Delete();
    transport.Delete();
    if (pool) pool->Release();
    if (auth) auth->Release();
    DaxSafeRelease(options);
  }
  VelmoraError Create() {
    DaxIAPSinks sinks = {nullptr, nullptr, &errors};
    DaxIAPComponents components = {&transport, nullptr, auth};
    return iap2.Create(kDeviceFakeUrl, open, sinks, components, options);
  }
  std::future<VelmoraError> CreateLater() {
    return std::async(std::launch::async, [this] { return Create(); });
  }

  FakeAppleProcess fake;
  bool ready = false;
  IDaxOptions* options = nullptr;
  IDaxAppleAuth* auth = nullptr;
  IDaxPool* pool = nullptr;
  std::string transport_options;
  DaxIAPTransport transport;
  DaxIAPOpenParameters open;
  DeviceFakeErrorSink errors;
  DaxIAP2Device iap2;
};

/// Four front-end threads calling the device's operations until stopped:
/// information, event targets, sends to the device and reads.
class DeviceFakeFrontEnds {
 public:
  explicit DeviceFakeFrontEnds(DaxIAP2Device* iap2) {
    for (int t = 0; t < 4; ++t) m_threads.emplace_back([this, iap2, t] { Run(iap2, t); });
  }
  ~DeviceFakeFrontEnds() { Join(); }
  void Join() {
    m_stop = true;
    for (auto& th : m_threads)
      if (th.joinable()) th.join();
  }
  int Calls() const { return m_calls; }

 private:
  void Run(DaxIAP2Device* iap2, int t) {
    const uint8_t bytes[3] = {1, 2, 3};
    while (!m_stop) {
      switch (t) {
        case 0: {
          DaxString name, uuid;
          iap2->GetDeviceName(&name);
          iap2->GetDeviceUUID(&uuid);
          break;
        }
        case 1:
          iap2->AttachEvents("iap://phone", 1, &m_sinks[t]);
          iap2->DetachEvents(0, &m_sinks[t]);
          break;
        case 2:
          iap2->RequestAppLaunch("com.example.app", 0);
          iap2->SendEAPData(7, bytes, sizeof bytes, 0);
          break;
        default: {
          int32_t mode = 0;
          iap2->GetRepeat(&mode);
          uint8_t version = 0;
          iap2->GetFileTransferSessionVersion(&version);
          iap2->SignalUpdate(DaxIAP2Device::kDeviceTarget, 21, 0, 0, 0, 0);
          break;
        }
      }
      ++m_calls;
      // Each call crosses the link or its locks; a short pause keeps the
      // fake's socket from filling with launches faster than it reads.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_calls{0};
  DeviceFakeCountingSink m_sinks[4];
  std::vector<std::thread> m_threads;
};

class Iap2DeviceFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::thread([] {}).join();
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_APPLE_AUTH_MODULE, &module), DAX_OK);
    s_keys = Iap2FakeMakeKeys();
    ASSERT_FALSE(s_keys.empty());
  }
  static void TearDownTestSuite() { Iap2FakeRemoveKeys(s_keys); }
  void SetUp() override { m_threads_before = CensusThreads(); }
  /// Every thread of a connection ended with it.
  void ExpectNoThreadLeft(const std::string& what) {
    EXPECT_TRUE(Iap2FakeWait([&] { return CensusThreads() <= m_threads_before; }))
        << what << ": " << CensusThreads() << " threads vs " << m_threads_before;
  }

  static std::string s_keys;
  int m_threads_before = 0;
};

std::string Iap2DeviceFakeTest::s_keys;

const std::vector<std::string> kDeviceFakePhone = {"--iap2", "--iap2-identify", "accept", "--device-name",
                                                   "Fake iPhone", "--device-uuid", "1234-ABCD"};

std::vector<std::string> DeviceFakeWith(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST_F(Iap2DeviceFakeTest, EachStartUpEndsWithItsResult) {
  struct Case {
    const char* what;
    std::vector<std::string> fake_options;
    const char* auth_extra;
    VelmoraError expected;
  };
  const Case kCases[] = {
      {"accepted", {}, "", DAX_OK},
      {"authentication failed", {"--iap2-auth", "fail"}, "", DaxIAP2::kAuthenticationFailed},
      {"chip not accessible", {}, "&error=55", DaxIAP2::kAuthUnavailable},
      {"general rejection", {"--iap2-identify", "reject-general"}, "", DaxIAP2::kIdentificationGivenUp},
  };
  for (const Case& c : kCases) {
    {
      DeviceFakeConnection connection(s_keys, DeviceFakeWith(kDeviceFakePhone, c.fake_options), c.auth_extra);
      ASSERT_TRUE(connection.ready) << c.what;
      EXPECT_EQ(connection.Create(), c.expected) << c.what;
      if (c.expected == DAX_OK) {
        DaxString name;
        EXPECT_EQ(connection.iap2.GetDeviceName(&name), DAX_OK);
        EXPECT_STREQ(name.c_str(), "Fake iPhone");
      }
    }
    ExpectNoThreadLeft(c.what);
  }
}

// Unplugged in each wait of the start-up: the open ends (its wait is bounded
// by the link's failure, not by time) and every thread ends with the
// connection.
TEST_F(Iap2DeviceFakeTest, AnUnplugInEachWaitEndsTheOpen) {
  struct Case {
    const char* what;
    std::vector<std::string> fake_options;
    const char* fake_event;  ///< the fake's event that says the wait began, or
    const char* log_line;    ///< the device's line that says so
  };
  const std::vector<std::string> kSilentPhone = {"--iap2", "--iap2-identify", "accept"};
  const Case kCases[] = {
      {"synchronisation", DeviceFakeWith(kDeviceFakePhone, {"--iap2-syn-answer", "silent"}), "iap2_syn", nullptr},
      {"identification", DeviceFakeWith(kDeviceFakePhone, {"--iap2-identify", "silent"}), "iap2_identification",
       nullptr},
      {"authentication", DeviceFakeWith(kDeviceFakePhone, {"--iap2-auth", "silent"}), "iap2_identification",
       nullptr},
      {"the name", kSilentPhone, nullptr, "->WaitDeviceName()"},
      {"the UUID", DeviceFakeWith(kSilentPhone, {"--device-name", "Fake iPhone"}), nullptr, "->SetupHID()"},
  };
  for (const Case& c : kCases) {
    {
      LogCapture log;
      DeviceFakeConnection connection(s_keys, c.fake_options);
      ASSERT_TRUE(connection.ready) << c.what;
      auto created = connection.CreateLater();
      if (c.fake_event)
        EXPECT_FALSE(connection.fake.WaitEvent(c.fake_event).empty()) << c.what;
      else
        EXPECT_TRUE(Eventually([&] { return log.Count(c.log_line) > 0; })) << c.what;
      EXPECT_EQ(created.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << c.what;
      ASSERT_TRUE(connection.fake.Command("unplug")) << c.what;
      ASSERT_EQ(created.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
      EXPECT_NE(created.get(), DAX_OK) << c.what;
    }
    ExpectNoThreadLeft(c.what);
  }
}

// The device unplugged while four front-end threads call operations: they
// go on, answered with errors, the device core hears the error once, and
// the close joins everything. Then the device core's close of an open
// device while the threads still call.
TEST_F(Iap2DeviceFakeTest, FourFrontEndsCallThroughAnUnplugAndAClose) {
  {
    DeviceFakeConnection connection(s_keys, kDeviceFakePhone);
    ASSERT_TRUE(connection.ready);
    ASSERT_EQ(connection.Create(), DAX_OK);
    DeviceFakeFrontEnds front_ends(&connection.iap2);
    ASSERT_TRUE(Eventually([&] { return front_ends.Calls() > 100; }));
    ASSERT_TRUE(connection.fake.Command("unplug"));
    // The core hears of the error only after the error bit is set, once the
    // link's thread has the events lock the front ends contend for.
    ASSERT_TRUE(Eventually([&] {
      return (connection.iap2.SignalWord() & DaxIAP2Device::kDeviceError) != 0 && !connection.errors.Errors().empty();
    }));
    int after = front_ends.Calls();
    ASSERT_TRUE(Eventually([&] { return front_ends.Calls() > after + 100; }));
    front_ends.Join();
    EXPECT_EQ(connection.errors.Errors().size(), 1u);
  }
  ExpectNoThreadLeft("unplug");
  {
    DeviceFakeConnection connection(s_keys, kDeviceFakePhone);
    ASSERT_TRUE(connection.ready);
    ASSERT_EQ(connection.Create(), DAX_OK);
    DeviceFakeFrontEnds front_ends(&connection.iap2);
    ASSERT_TRUE(Eventually([&] { return front_ends.Calls() > 100; }));
    // The device core aborts the transport under the callers, then takes its
    // exclusive lock (the callers are out) and deletes the device.
    connection.transport.Abort();
    int after = front_ends.Calls();
    ASSERT_TRUE(Eventually([&] { return front_ends.Calls() > after + 100; }));
    front_ends.Join();
    EXPECT_EQ(connection.iap2.Delete(), DAX_OK);
  }
  ExpectNoThreadLeft("close");
}


// Four threads browse the device's folders while the fake, as a process,
// sends media-library updates and replaces the playback queue: every
// listing answers and closes, and the teardown follows the browsing.
TEST_F(Iap2DeviceFakeTest, FourBrowsersWhileTheFakeChangesTheQueueAndTheLibrary) {
  DeviceFakeConnection c(s_keys, DeviceFakeWith(kDeviceFakePhone, {"--library", std::string(HEADUNIT_SOURCE_DIR) +
                                                                                    "/tests/data/iap2/library.json"}));
  ASSERT_TRUE(c.ready);
  ASSERT_EQ(c.Create(), DAX_OK);
  FixedLibraryClient client;
  FillBrowseData(client);
  ASSERT_EQ(c.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  ASSERT_TRUE(Iap2FakeWait([&] { return c.iap2.LibraryCount() == 2; }));
  VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, 0x3, 0x3, 0};
  ASSERT_EQ(c.iap2.StartMediaLibraryUpdates("LIB-LOCAL-0001", &args), DAX_OK);
  ASSERT_EQ(c.iap2.PlayerAttached(), DAX_OK);
  ASSERT_FALSE(c.fake.WaitEvent("np_start").empty());
  uint32_t generation_before = 0, generation_after = 0;
  ASSERT_EQ(c.iap2.ReadQueue(&generation_before, nullptr, nullptr), DAX_OK);
  std::atomic<bool> stop{false};
  std::thread changes([&] {
    for (int round = 0; !stop.load(); ++round) {
      c.fake.Command(round & 1 ? "np-queue uids" : "np-queue empty");
      c.fake.Command("library-change {\"revision\": \"r" + std::to_string(100 + round) +
                     "\", \"items\": [{\"id\": " + std::to_string(5000 + round) + ", \"title\": \"x\"}]}");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const char* queries[] = {"?pid=0", "?pid=0&mmids=1", "?pid=1&ctx=1", "?pid=1&ctx=1&ctype=4&expand=All&mmids=2",
                           "?pid=1&ctx=1&ctype=6&count=3", ""};
  std::atomic<int> failures{0};
  std::vector<std::thread> browsers;
  for (int t = 0; t < 4; ++t) {
    browsers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string url = std::string("iap://") + kDeviceFakeUrl + queries[(i + t) % 6];
        IDaxPool* pool = nullptr;
        if (c.iap2.Browse(url.c_str(), &pool, t) != DAX_OK || !pool ||
            pool->Exists(DAXMETANAME_VFS_TOTAL, 0) != DAX_OK)
          failures.fetch_add(1);
        if (pool) pool->Release();
      }
    });
  }
  for (auto& b : browsers) b.join();
  stop = true;
  changes.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(c.iap2.GetMediaLibraryUpdateCount(0), 1u);
  // The queue was replaced while they browsed.
  ASSERT_EQ(c.iap2.ReadQueue(&generation_after, nullptr, nullptr), DAX_OK);
  EXPECT_GT(generation_after, generation_before);
  c.iap2.PlayerDetached();
  c.iap2.StopMediaLibraryInformation();
}

// The fake streams its library and changes now playing while front-end
// threads start, stop, pause and resume the updates, report progress,
// attach and detach a player, play, seek and read the seek flag, the
// listing readiness, the modes and track information; then the device
// core's close while they still call. Run under ThreadSanitizer too.
TEST_F(Iap2DeviceFakeTest, FrontEndsWorkTheLibraryAndNowPlayingWhileTheFakeStreams) {
  const std::string data = std::string(HEADUNIT_SOURCE_DIR) + "/tests/data/iap2/library.json";
  const char* kLocal = "LIB-LOCAL-0001";
  {
    DeviceFakeConnection connection(s_keys,
                                    DeviceFakeWith(kDeviceFakePhone, {"--library", data, "--library-batch", "2"}));
    ASSERT_TRUE(connection.ready);
    ASSERT_EQ(connection.Create(), DAX_OK);
    CountingLibraryClient client;
    ASSERT_EQ(connection.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
    ASSERT_TRUE(Eventually([&] { return client.informations >= 2; }));
    DaxIAP2Device& d = connection.iap2;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds[4] = {{0}, {0}, {0}, {0}};
    auto each_round = [&](int least) {
      for (auto& r : rounds)
        if (r < least) return false;
      return true;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, 0x3F, 0x3, 0};
      while (!stop) {
        d.StartMediaLibraryUpdates(kLocal, &args);
        d.SetMediaLibraryProgress(kLocal, 100);
        d.StopMediaLibraryUpdates(kLocal);
        ++rounds[0];
      }
    });
    threads.emplace_back([&] {
      for (uint32_t status = 0; !stop; status = (status + 1) % 4) {
        d.SetMediaLibraryStatus(status);
        d.IsCollectionListingReady();
        ++rounds[1];
      }
    });
    threads.emplace_back([&] {
      while (!stop) {
        d.PlayerAttached();
        d.CanSeek();
        int32_t mode = 0;
        d.GetShuffle(&mode);
        d.GetRepeat(&mode);
        d.PlayerDetached();
        ++rounds[2];
      }
    });
    threads.emplace_back([&] {
      IDaxPool* pool = nullptr;
      DaxCreatePool(&pool);
      VelmoraTrackSelection queue_entry = {0, 2, 0, 0};
      while (!stop) {
        d.Play("iaptrack://phone?pid=1&uid=1002&lib=LIB-LOCAL-0001", nullptr);
        d.Seek(1000);
        d.Select("iap://phone?pid=0", &queue_entry);
        DaxIAPTrackInfo info;
        d.GetTrackInfo("iaptrack://phone", &info, pool);
        d.GetTrackInfo("iaptrack://phone?pid=0&idx=1", &info, pool);
        d.ResumeDefaultPlayback();
        ++rounds[3];
      }
      if (pool) pool->Release();
    });
    // The fake's event lines are read while waiting, so that it never
    // blocks writing them and keeps serving the link.
    auto pumped = [&](const std::function<bool()>& done) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < until) connection.fake.WaitEvent("(none)", 1);
      return done();
    };
    const char* kChanges[] = {"np 1001", "np-state paused", "np-elapsed 5000", "np-shuffle 1", "np-repeat 2",
                              "np-queue uids", "np 1011", "np-state playing", "np-queue items", "np-queue empty"};
    for (int round = 0; round < 3; ++round)
      for (const char* change : kChanges) ASSERT_TRUE(connection.fake.Command(change)) << change;
    ASSERT_TRUE(connection.fake.Command(
        "library-change {\"revision\": \"r9\", \"items\": [{\"id\": 1099, \"title\": \"Late\"}]}"));
    // Synchronous sends wait for the device's acknowledgement: a few
    // rounds each are many calls against the fake's own thread.
    EXPECT_TRUE(pumped([&] { return each_round(3) && client.updates > 0; }))
        << rounds[0] << " " << rounds[1] << " " << rounds[2] << " " << rounds[3] << " rounds, " << client.updates
        << " updates";
    // The device core's close while the threads still call.
    connection.transport.Abort();
    const int after[4] = {rounds[0], rounds[1], rounds[2], rounds[3]};
    EXPECT_TRUE(pumped([&] {
      for (int i = 0; i < 4; ++i)
        if (rounds[i] < after[i] + 3) return false;
      return true;
    }));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(d.Delete(), DAX_OK);
  }
  ExpectNoThreadLeft("library and now playing");
}

/// A media-library client that keeps the revision of every update it hears.
class RevisionLibraryClient : public CountingLibraryClient {
 public:
  std::vector<std::string> Revisions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_revisions;
  }

 protected:
  void Store(const MediaLibraryUpdateInfo& update) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_revisions.push_back(update.MediaLibraryRevision.Present ? update.MediaLibraryRevision.Value : "");
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_revisions;
};

// The fake never sets up the playlists' transfers. A front end stops and
// restarts the updates while the control thread holds and tends them;
// then each playlist of the last walk gives up after the bound and the
// changes held behind it arrive in the device's order.
TEST_F(Iap2DeviceFakeTest, PlaylistsWithoutTransfersGiveUpWhileTheUpdatesStopAndRestart) {
  const std::string data = std::string(HEADUNIT_SOURCE_DIR) + "/tests/data/iap2/library.json";
  const char* kLocal = "LIB-LOCAL-0001";
  DeviceFakeConnection c(s_keys, DeviceFakeWith(kDeviceFakePhone, {"--library", data, "--library-batch", "4"}));
  ASSERT_TRUE(c.ready);
  ASSERT_EQ(c.options->SetOption(DAXOPTION_IAP_PLAYLIST_TRANSFER_TIMEOUT_MS, "300"), DAX_OK);
  ASSERT_EQ(c.Create(), DAX_OK);
  c.fake.Command("ft-fault no-setup");
  RevisionLibraryClient client;
  ASSERT_EQ(c.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  ASSERT_TRUE(Iap2FakeWait([&] { return c.iap2.LibraryCount() == 2; }));
  // Playlists with their items' identifiers (property 5), which follow by
  // file transfer.
  VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, 0x3, 0x7F, 0};
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(c.iap2.StartMediaLibraryUpdates(kLocal, &args), DAX_OK) << "round " << round;
    ASSERT_EQ(c.iap2.StopMediaLibraryUpdates(kLocal), DAX_OK) << "round " << round;
  }
  ASSERT_EQ(c.iap2.StartMediaLibraryUpdates(kLocal, &args), DAX_OK);
  // The changes follow the last walk on the device: it has taken in every
  // start (and sent that start's walk) before it reads the first change.
  for (int start = 0; start <= 20; ++start)
    ASSERT_FALSE(c.fake.WaitEvent("library_updates_start").empty()) << "start " << start;
  ASSERT_FALSE(c.fake.WaitEvent("ft_withheld").empty());
  const int kChanges = 10;
  for (int n = 1; n <= kChanges; ++n)
    c.fake.Command("library-change {\"revision\": \"h" + std::to_string(n) + "\", \"items\": [{\"id\": " +
                   std::to_string(5000 + n) + ", \"title\": \"x\"}]}");
  const std::string last = "h" + std::to_string(kChanges);
  ASSERT_TRUE(Iap2FakeWait([&] {
    std::vector<std::string> seen = client.Revisions();
    return !seen.empty() && seen.back() == last;
  })) << client.Revisions().size() << " updates heard";
  std::vector<std::string> seen = client.Revisions();
  std::vector<std::string> changes;
  for (const std::string& revision : seen)
    if (revision[0] == 'h') changes.push_back(revision);
  ASSERT_EQ(changes.size(), static_cast<size_t>(kChanges));
  for (int n = 1; n <= kChanges; ++n) EXPECT_EQ(changes[n - 1], "h" + std::to_string(n));
  c.iap2.StopMediaLibraryInformation();
}

/// A media-library client that keeps each update's playlist count and
/// progress and keeps the control thread in its first update until the
/// test releases it (at most 20 s).
class StallingLibraryClient : public CountingLibraryClient {
 public:
  struct Heard {
    uint32_t playlists;
    int progress;
  };
  std::vector<Heard> Heards() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
  }
  bool WaitStalled() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, headunit_test::Scaled(std::chrono::seconds(20)), [&] { return m_stalled; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
  }

 protected:
  void Store(const MediaLibraryUpdateInfo& update) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_heard.push_back({static_cast<uint32_t>(update.MediaPlaylists.Count),
                       update.MediaLibraryUpdateProgress.Present ? update.MediaLibraryUpdateProgress.Value : -1});
    if (m_heard.size() != 1) return;
    m_stalled = true;
    m_cond.notify_all();
    m_cond.wait_for(lock, headunit_test::Scaled(std::chrono::seconds(20)), [&] { return m_released; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Heard> m_heard;
  bool m_stalled = false;
  bool m_released = false;
};

// The control thread is still in the first walk's first update when a
// front end stops and restarts the updates, so the rest of that walk
// (playlists whose transfers never come, with a bound out of reach)
// reaches it after both: it is dropped, and the restart's walk, whose
// transfers come, is heard in full instead of waiting behind it.
TEST_F(Iap2DeviceFakeTest, ARestartIsNotHeldBehindTheStoppedWalkStillOnItsWay) {
  const std::string data = std::string(HEADUNIT_SOURCE_DIR) + "/tests/data/iap2/library.json";
  const char* kLocal = "LIB-LOCAL-0001";
  DeviceFakeConnection c(s_keys, DeviceFakeWith(kDeviceFakePhone, {"--library", data, "--library-batch", "4"}));
  ASSERT_TRUE(c.ready);
  ASSERT_EQ(c.options->SetOption(DAXOPTION_IAP_PLAYLIST_TRANSFER_TIMEOUT_MS, "600000"), DAX_OK);
  ASSERT_EQ(c.Create(), DAX_OK);
  c.fake.Command("ft-fault no-setup");
  StallingLibraryClient client;
  ASSERT_EQ(c.iap2.StartMediaLibraryInformation(&client, 3), DAX_OK);
  ASSERT_TRUE(Iap2FakeWait([&] { return c.iap2.LibraryCount() == 2; }));
  VelmoraIAPMediaLibraryUpdateArguments args = {nullptr, 0x3, 0x7F, 0};
  ASSERT_EQ(c.iap2.StartMediaLibraryUpdates(kLocal, &args), DAX_OK);
  ASSERT_TRUE(client.WaitStalled());
  // The device has sent the whole walk, its playlists' transfers withheld.
  ASSERT_FALSE(c.fake.WaitEvent("ft_withheld").empty());
  ASSERT_EQ(c.iap2.StopMediaLibraryUpdates(kLocal), DAX_OK);
  c.fake.Command("ft-fault none");
  ASSERT_EQ(c.iap2.StartMediaLibraryUpdates(kLocal, &args), DAX_OK);
  for (int start = 0; start < 2; ++start) ASSERT_FALSE(c.fake.WaitEvent("library_updates_start").empty());
  client.Release();
  auto playlists_heard = [&] {
    uint32_t n = 0;
    for (const StallingLibraryClient::Heard& heard : client.Heards()) n += heard.playlists;
    return n;
  };
  ASSERT_TRUE(Iap2FakeWait([&] { return playlists_heard() >= 6; })) << playlists_heard() << " playlists heard";
  EXPECT_EQ(playlists_heard(), 6u);
  EXPECT_EQ(client.Heards().back().progress, 100);
  c.iap2.StopMediaLibraryInformation();
}

// Two threads calling SetSpeed through the media remote never interleave
// their key sequences: every report the fake hears holds one key at most,
// and a pressed key's report is followed by its release before another key
// goes down.
TEST_F(Iap2DeviceFakeTest, TwoThreadsCallingSetSpeedNeverInterleave) {
  DeviceFakeConnection c(s_keys, kDeviceFakePhone);
  ASSERT_TRUE(c.ready);
  // The media remote the device core adds when StartHID is listed.
  ASSERT_EQ(add_to_metapool(c.pool, startHID_meta_entries, startHID_meta_entries_count), DAX_OK);
  ASSERT_EQ(c.Create(), DAX_OK);
  ASSERT_EQ(c.iap2.HID()->GetState(), uint32_t(DaxIAP2HID::kIap2));
  EXPECT_EQ(c.iap2.SetSpeed(1000), DAXERR_NOT_AVAILABLE);  // no player yet: not started
  ASSERT_EQ(c.iap2.PlayerAttached(), DAX_OK);
  std::string start = c.fake.WaitEvent("hid_start", 30);
  ASSERT_EQ(FakeAppleProcess::Field(start, "component"), "1");
  constexpr int kRounds = 15;
  std::thread taps([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(c.iap2.SetSpeed(1000), DAX_OK);
  });
  std::thread holds([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(c.iap2.SetSpeed(i % 2 ? 1500 : -2000), DAX_OK);
  });
  taps.join();
  holds.join();
  // The last speed releases whatever is held and taps PAUSE: the end.
  ASSERT_EQ(c.iap2.SetSpeed(0), DAX_OK);
  const std::vector<std::string> kOneKey = {"0200", "0400", "0800", "1000"};
  std::vector<std::string> reports;
  while (reports.size() < 2 || reports[reports.size() - 2] != "0400") {
    std::string bytes = FakeAppleProcess::Field(c.fake.WaitEvent("hid_report", 30), "bytes");
    ASSERT_FALSE(bytes.empty()) << "reports so far: " << reports.size();
    reports.push_back(bytes);
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    bool one_key = std::find(kOneKey.begin(), kOneKey.end(), reports[i]) != kOneKey.end();
    ASSERT_TRUE(one_key || reports[i] == "0000") << reports[i];
    if (one_key) {
      ASSERT_LT(i + 1, reports.size());
      EXPECT_EQ(reports[i + 1], "0000") << "a key pressed while " << reports[i] << " was down";
    }
  }
  // Every tap and every hold came through: 15 taps of two reports, 15
  // holds of one, their releases, and the final tap.
  EXPECT_EQ(reports.size(), size_t(2 * kRounds + 2 * kRounds + 2));
  EXPECT_EQ(reports.back(), "0000");
  ASSERT_EQ(c.iap2.PlayerDetached(), DAX_OK);
  EXPECT_FALSE(c.fake.WaitEvent("hid_stop", 30).empty());
}

}  // namespace
}  // namespace dax_iap_test
