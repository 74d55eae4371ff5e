// Prefetching end to end: the cache server with its real track queue, the
// engine's player and track storage, the python origin and the fake track
// provider as processes. The provider registers over SOAP, reports a
// position, and the tracks after it arrive in the cache one by one, each
// from the origin once, until the provider's limit.

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DaxCloudCacheServer.h"
#include "DaxCloudCacheTrackQueue.h"
#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "DaxPluginHost.h"
#include "cloudcache_origin_process.h"
#include "cloudcache_test_support.h"
#include "fake_track_provider_process.h"
#include "plain_http_bench_server.h"
#include "queue_log_capture.h"

namespace {

using cloudcache_test::LogCapture;
using cloudcache_test::TempFolder;

const int kPrefetchWaitSeconds = 30;

template <class Condition>
bool PrefetchWaitFor(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kPrefetchWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

class CloudcachePrefetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
    ASSERT_EQ(DaxPluginHost::Load(DAX_NET_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    origin_dir_ = folder_.path() + "/origin";
    ASSERT_EQ(system(("mkdir -p " + origin_dir_ + " " + folder_.path() + "/cache").c_str()), 0);
    for (int i = 1; i <= 6; ++i)
      ASSERT_EQ(system(("head -c " + std::to_string(150000 + 1000 * i) + " /dev/urandom > " + origin_dir_ + "/t" +
                        std::to_string(i) + ".mp3")
                           .c_str()),
                0);
    origin_.reset(new CloudcacheOrigin(origin_dir_));
    ASSERT_TRUE(origin_->ready());
    ASSERT_EQ(DaxCreateOptions(&options_), DAX_OK);
    options_->SetOption("cloudcache.base_url", "http://127.0.0.1:0");
    options_->SetOption("engine.resource_folder", CLOUDCACHE_RESOURCE_FOLDER);
    options_->SetOption("cloudcache.max_lookahead", "10");
    options_->SetOption("cloudcache.prefetch_limit", "2");
    ASSERT_EQ(server_.Create(options_, (folder_.path() + "/cache").c_str(), 64), DAX_OK);
    DaxString url;
    ASSERT_EQ(server_.GetServerURL(&url), DAX_OK);
    server_url_ = url.c_str();
  }
  void TearDown() override {
    IDaxOptions* engine = g_class_factory.Options();
    engine->SetOption(DAXOPTION_PLAYER_FAIL_CONTROL, nullptr);
    engine->SetOption(DAXOPTION_PLAYER_STALL_AFTER, nullptr);
    engine->SetOption(DAXOPTION_PLAYER_OPEN_EVENT, nullptr);
    engine->SetOption(DAXOPTION_PLAYER_OPEN_RESULT, nullptr);
    server_.Delete();
    queue_.Delete();
    options_->Release();
  }
  std::vector<std::string> Playlist() const {
    std::vector<std::string> lines;
    for (int i = 1; i <= 6; ++i) {
      std::string t = "t" + std::to_string(i);
      lines.push_back(t + " " + t + " " + origin_->Url("/" + t + ".mp3") + " online,60 1");
    }
    return lines;
  }
  /// The tracks of OnTrackEvent requests with code 3 (cached), in arrival
  /// order, a repeat in a row told once: the storage reports a track it
  /// completed, and the walk that passes over it reports it again.
  static std::vector<std::string> CachedEvents(const FakeTrackProvider& provider) {
    std::vector<std::string> out;
    for (const auto& r : provider.Requests())
      if (r.action == "OnTrackEvent" && r.Value("Code") == "3" && (out.empty() || out.back() != r.Value("TrackID")))
        out.push_back(r.Value("TrackID"));
    return out;
  }
  /// Starts the fake provider registered with the cache; null on failure.
  std::unique_ptr<FakeTrackProvider> RegisteredProvider(const std::string& limit) {
    std::unique_ptr<FakeTrackProvider> provider(
        new FakeTrackProvider(Playlist(), {"--cache", server_url_, "--id", "radio", "--limit", limit}));
    bool registered = provider->ready() && PrefetchWaitFor([&] {
      for (const std::string& l : provider->OutputLines())
        if (l == "RegisterTrackProvider status 200") return true;
      return false;
    });
    return registered ? std::move(provider) : nullptr;
  }
  /// Every request the origin logged, a line each (for failure messages).
  std::string OriginLog() const {
    std::string all;
    for (const std::string& line : origin_->Requests()) all += line + "\n";
    return all;
  }
  /// How often the origin was asked for path.
  int OriginFetches(const std::string& path) const {
    int n = 0;
    for (const std::string& line : origin_->Requests())
      if (line.find("\"GET\"") != std::string::npos && line.find("\"" + path + "\"") != std::string::npos) ++n;
    return n;
  }

  TempFolder folder_;
  std::string origin_dir_;
  std::unique_ptr<CloudcacheOrigin> origin_;
  IDaxOptions* options_ = nullptr;
  DaxCloudCacheTrackQueue queue_;
  DaxCloudCacheServer server_{&queue_};
  std::string server_url_;
};

TEST_F(CloudcachePrefetchTest, TracksAfterTheReportedOneAreCachedInOrderUpToTheLimit) {
  auto registered = RegisteredProvider("3");
  ASSERT_TRUE(registered);
  FakeTrackProvider& provider = *registered;
  LogCapture log;
  provider.Command("at t1");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("has reached cached tracks limit : 3") == 1; }))
      << "requests: " << provider.Requests().size();
  EXPECT_EQ(CachedEvents(provider), (std::vector<std::string>{"t2", "t3", "t4"}));
  // The walk ends at the limit: nothing after t4 is asked for or fetched.
  for (const auto& r : provider.Requests()) {
    if (r.action == "RequestNextTrack") {
      EXPECT_NE(r.Value("TrackID"), "t4");
    }
  }
  for (int i = 2; i <= 4; ++i) {
    std::string t = "t" + std::to_string(i);
    EXPECT_EQ(OriginFetches("/" + t + ".mp3"), 1) << t;
  }
  EXPECT_EQ(OriginFetches("/t1.mp3"), 0);
  EXPECT_EQ(OriginFetches("/t5.mp3"), 0);

  // Each track reads back from the cache as the origin has it, without a
  // new origin request.
  for (int i = 2; i <= 4; ++i) {
    std::string t = "t" + std::to_string(i);
    std::string answer =
        RunCommand(std::string(DAX_E2E_PYTHON) + " " + DAX_UPNP_CLIENT + " call " + server_.GetHttpBaseURL() +
                   "/DeviceDesc.xml GetTrack AdapterID=test CacheOnly=1 CacheUID=" + t);
    size_t at = answer.find("CacheUrl ");
    ASSERT_NE(at, std::string::npos) << answer;
    std::string url = answer.substr(at + 9, answer.find('\n', at) - at - 9);
    std::string body = folder_.path() + "/read_" + t;
    RunCommand("curl -s -o " + body + " '" + url + "'");
    EXPECT_TRUE(ReadWholeFile(body) == ReadWholeFile(origin_dir_ + "/" + t + ".mp3")) << t;
    EXPECT_EQ(OriginFetches("/" + t + ".mp3"), 1) << t;
  }
}

TEST_F(CloudcachePrefetchTest, TheHiddenPlayerGetsEachControlWithTheRecordItAccepts) {
  auto provider = RegisteredProvider("1");
  ASSERT_TRUE(provider);
  QueueLogCapture log;
  provider->Command("at t1");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("has reached cached tracks limit : 1") == 1; })) << log.All();
  std::vector<std::string> codes = log.After("Devctl(", " accepted");
  const std::vector<std::string> expected = {"10)", "47)", "48)", "44)", "140)", "19)",
                                             "35)", "37)", "40)", "23)", "42)"};
  // (a cancel of the idle player may follow: the queue finds nothing left
  // to download before the downloader has cleared its finished track)
  ASSERT_GE(codes.size(), expected.size()) << log.All();
  EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + expected.size()), expected) << log.All();
  EXPECT_EQ(log.Count("record byte"), 0u);
  EXPECT_EQ(log.Count("record of"), 0u);
  EXPECT_EQ(OriginFetches("/t2.mp3"), 1) << OriginLog() << log.All();
}

TEST_F(CloudcachePrefetchTest, APlayerThatRefusesToGetReadyOnceLeavesTheDownloaderWorking) {
  g_class_factory.Options()->SetOption(DAXOPTION_PLAYER_FAIL_CONTROL, "47:10:once");
  auto provider = RegisteredProvider("1");
  ASSERT_TRUE(provider);
  QueueLogCapture log;
  provider->Command("at t1");
  // The refused track is reported as ended; found uncached, its provider rests.
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("has been previously cached without success") == 1; }))
      << log.All();
  EXPECT_EQ(log.Count("player not ready for t2"), 1u);
  EXPECT_EQ(OriginFetches("/t2.mp3"), 0);
  // Its next update is served by the same downloader.
  provider->Command("at t1");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("has reached cached tracks limit : 1") == 1; })) << log.All();
  EXPECT_EQ(OriginFetches("/t2.mp3"), 1);
}

TEST_F(CloudcachePrefetchTest, TheOpenEventDecidesWhetherTheDownloadPlaysOn) {
  struct Case {
    const char* event;   // player.open_event
    const char* result;  // player.open_result
    bool plays;
  } cases[] = {
      {nullptr, nullptr, true},  // event 1, result 0
      {nullptr, "20", false},    // event 1 with an error
      {"15", "20", false},       // an error event while opening
  };
  IDaxOptions* engine = g_class_factory.Options();
  auto provider = RegisteredProvider("1");
  ASSERT_TRUE(provider);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event ? c.event : "1") + " with " + (c.result ? c.result : "0"));
    engine->SetOption(DAXOPTION_PLAYER_OPEN_EVENT, c.event);
    engine->SetOption(DAXOPTION_PLAYER_OPEN_RESULT, c.result);
    QueueLogCapture log;
    // Each case from a reset cache: t2 is the track to download.
    DaxString service, user;
    service.assign("svc");
    user.assign("alice");
    ASSERT_EQ(server_.Storage().ResetItems(service, user, false), DAX_OK);
    provider->Command("at t1");
    ASSERT_TRUE(PrefetchWaitFor([&] {
      return log.Count(c.plays ? "has reached cached tracks limit : 1" : "has been previously cached without success");
    })) << log.All();
    EXPECT_EQ(log.Count(std::string("opened with ") + (c.result ? c.result : "0")), 1u) << log.All();
    EXPECT_EQ(log.Count("Devctl(35) accepted"), c.plays ? 1u : 0u);
    EXPECT_EQ(log.Count("ClientPlay() error 20"), c.plays ? 0u : 1u);
    EXPECT_EQ(log.Count("Devctl(42) accepted"), 1u);  // after every attempt
  }
  engine->SetOption(DAXOPTION_PLAYER_OPEN_EVENT, nullptr);
  engine->SetOption(DAXOPTION_PLAYER_OPEN_RESULT, nullptr);
  EXPECT_EQ(OriginFetches("/t2.mp3"), 1);  // only the case that played fetched it
}

TEST_F(CloudcachePrefetchTest, PausingCancelsTheRunningDownloadAndResumingWaitsForACurrentTrack) {
  // t2 trickles from the origin, so it is still incomplete when its
  // cancelled download is looked at.
  origin_.reset(new CloudcacheOrigin(origin_dir_, {"/t2.mp3=slow:8192"}));
  ASSERT_TRUE(origin_->ready());
  g_class_factory.Options()->SetOption(DAXOPTION_PLAYER_STALL_AFTER, "4096");
  auto provider = RegisteredProvider("3");
  ASSERT_TRUE(provider);
  QueueLogCapture log;
  provider->Command("at t1");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("Devctl(40) accepted") == 1; })) << log.All();
  const std::string call =
      std::string(DAX_E2E_PYTHON) + " " + DAX_UPNP_CLIENT + " call " + server_.GetHttpBaseURL() + "/DeviceDesc.xml ";
  RunCommand(call + "PausePrefetching Pause=1");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("has been previously cached without success") == 1; }))
      << log.All();
  // The pause cancels the download, which ends once. The queue, finding
  // the track aborted and its list empty, may cancel it once more before
  // the downloader has let the track go (seen under load; that pass can
  // also come just after this point): a cancel of a transfer that has
  // ended, which changes nothing. Nothing else cancels.
  EXPECT_GE(log.Count("Devctl(24) accepted"), 1u) << log.All();
  EXPECT_EQ(log.Count("OnTrackDownloadFinished(providerid: radio)"), 1u);

  RunCommand(call + "PausePrefetching Pause=0");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("Pause(pause: 0)") == 1; }));
  EXPECT_EQ(log.Count("Download(url:"), 1u) << log.All();  // no track is current
  EXPECT_LE(log.Count("Devctl(24) accepted"), 2u) << log.All();  // resuming an idle downloader cancels nothing
}

TEST_F(CloudcachePrefetchTest, AProviderGoneDuringItsDownloadCancelsIt) {
  g_class_factory.Options()->SetOption(DAXOPTION_PLAYER_STALL_AFTER, "4096");
  auto provider = RegisteredProvider("3");
  ASSERT_TRUE(provider);
  QueueLogCapture log;
  provider->Command("at t1");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("Devctl(40) accepted") == 1; })) << log.All();
  // The last queue entry goes with its provider: the download is cancelled.
  provider->Command("unregister");
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("Devctl(24) accepted") >= 1; })) << log.All();
  ASSERT_TRUE(PrefetchWaitFor([&] { return log.Count("Devctl(42) accepted") == 1; })) << log.All();
  EXPECT_EQ(log.Count("Removing provider (providerid: radio)"), 1u);
  EXPECT_EQ(log.Count("Download(url:"), 1u);
}

/// One HTTP exchange with the server on port: its status, 0 when the
/// server is gone (the race with teardown expects that).
int PrefetchExchange(uint16_t port, const std::string& method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(kPrefetchWaitSeconds, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& h : headers) request.set(h.first, h.second);
    if (!body.empty()) request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    Poco::NullOutputStream sink;
    Poco::StreamCopier::copyStream(session.receiveResponse(response), sink);
    return static_cast<int>(response.getStatus());
  } catch (const Poco::Exception&) {
    return 0;
  }
}

/// A SOAP action of the cache's service through its control URL: the status.
int PrefetchAction(uint16_t port, const std::string& root, const std::string& action, const std::string& arguments) {
  const std::string type = "urn:schemas-example-com:service:CloudCacheService:2";
  std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                     action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
  return PrefetchExchange(port, "POST", root + "/ctl/CloudCache",
                          {{"SOAPACTION", "\"" + type + "#" + action + "\""},
                           {"Content-Type", "text/xml; charset=\"utf-8\""}},
                          body);
}

// Every party at once: downloads with their storage track events (to the
// queue and to a GENA subscriber, whose messages OnNotifySubscribers
// builds), provider actions, pause and resume, held-track reads as an
// eviction makes them, and the server's teardown in the middle of it all.
// Under ThreadSanitizer any race or lock-order inversion (event lock,
// queue mutex, downloader mutex) is a report.
TEST_F(CloudcachePrefetchTest, ProviderAndPauseActionsRaceDownloadsEventsAndTeardown) {
  const std::string nothing;
  PlainHttpBenchServer subscriber(&nothing);
  const std::string base = server_.GetHttpBaseURL();
  const std::string root = base.substr(base.find('/', 7));
  const uint16_t port = static_cast<uint16_t>(atoi(base.c_str() + base.rfind(':', base.find('/', 7)) + 1));
  ASSERT_EQ(PrefetchExchange(port, "SUBSCRIBE", root + "/evt/CloudCache",
                             {{"NT", "upnp:event"},
                              {"CALLBACK", "<http://127.0.0.1:" + std::to_string(subscriber.Port()) + "/>"}}),
            200);
  auto provider = RegisteredProvider("3");
  ASSERT_TRUE(provider);
  QueueLogCapture log;
  provider->Command("at t1");

  std::atomic<bool> stop(false);
  std::atomic<int> answered(0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      std::string at = i % 2 ? "t1" : "t3";
      if (PrefetchAction(port, root, "UpdateTrackProvider",
                         "<ProviderID>radio</ProviderID><TrackID>" + at + "</TrackID><CacheUID>" + at +
                             "</CacheUID><CacheInfo>online,60,3</CacheInfo>") == 200)
        ++answered;
      PrefetchAction(port, root, "RegisterTrackProvider",
                     "<CallbackURL>" + provider->CallbackUrl() + "</CallbackURL><ProviderID>extra</ProviderID>");
      PrefetchAction(port, root, "UpdateTrackProvider",
                     "<ProviderID>extra</ProviderID><TrackID>t4</TrackID><CacheUID>t4</CacheUID>"
                     "<CacheInfo>online,60,1</CacheInfo>");
      PrefetchAction(port, root, "UnRegisterTrackProvider", "<ProviderID>extra</ProviderID>");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      if (PrefetchAction(port, root, "PausePrefetching", std::string("<Pause>") + (i % 2 ? "0" : "1") + "</Pause>") ==
          200)
        ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      DaxArray<DaxString> held;
      server_.GetHeldTracks(&held);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Downloads have run and their events reached the subscriber (its first
  // message is the subscription's own) while the actions were answered.
  bool busy = PrefetchWaitFor([&] {
    return log.Count("Devctl(40) accepted") >= 2 && subscriber.Count() >= 5 && answered >= 60;
  });
  // Teardown with every thread still at work.
  EXPECT_EQ(server_.Delete(), DAX_OK);
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(busy) << log.Count("Devctl(40) accepted") << " downloads, " << subscriber.Count() << " messages, "
                    << answered << " answers";
}

// A provider that answers after 20 s holds up no one through the server:
// another provider's UpdateTrackProvider, a track event of the storage (the
// server's event lock) and its NOTIFY to a subscriber, the held-track read
// an eviction makes, and teardown. Each is bounded well below the 20 s a
// wait for that provider would take.
TEST_F(CloudcachePrefetchTest, AProviderAnsweringAfterTwentySecondsHoldsUpNoActionEventEvictionOrTeardown) {
  const auto kBound = std::chrono::seconds(10);
  const std::string nothing;
  PlainHttpBenchServer subscriber(&nothing);
  const std::string base = server_.GetHttpBaseURL();
  const std::string root = base.substr(base.find('/', 7));
  const uint16_t port = static_cast<uint16_t>(atoi(base.c_str() + base.rfind(':', base.find('/', 7)) + 1));
  ASSERT_EQ(PrefetchExchange(port, "SUBSCRIBE", root + "/evt/CloudCache",
                             {{"NT", "upnp:event"},
                              {"CALLBACK", "<http://127.0.0.1:" + std::to_string(subscriber.Port()) + "/>"}}),
            200);
  ASSERT_TRUE(PrefetchWaitFor([&] { return subscriber.Count() == 1; }));  // the subscription's own message
  FakeTrackProvider slow(Playlist(), {"--cache", server_url_, "--id", "slow", "--limit", "3", "--fault", "delay:20"});
  ASSERT_TRUE(slow.ready());
  auto quick = RegisteredProvider("1");
  ASSERT_TRUE(quick);
  slow.Command("at t1");
  ASSERT_TRUE(PrefetchWaitFor([&] {
    for (const auto& r : slow.Requests())
      if (r.action == "RequestNextTrack") return true;
    return false;
  }));

  auto started = std::chrono::steady_clock::now();
  auto update = std::async(std::launch::async, [&] {
    return PrefetchAction(port, root, "UpdateTrackProvider",
                          "<ProviderID>radio</ProviderID><TrackID>t3</TrackID><CacheUID>t3</CacheUID>"
                          "<CacheInfo>online,60,1</CacheInfo>");
  });
  ASSERT_EQ(update.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(update.get(), 200);
  auto events = std::async(std::launch::async, [&] {
    DaxTrackEventRecord event = {3, 10000, 10000, 0, {0, 0}};
    dax::basic_string uid;
    uid.assign("t2");
    static_cast<IDaxCloudCacheStorageNotifier&>(server_).NotifyTrackEvent(uid, event);
    // The track storage asks for room: the eviction reads the held tracks
    // (there may be nothing to give up: 2).
    dax::basic_string give_up;
    return server_.Storage().OnQuotaExceeded(uid, &give_up);
  });
  ASSERT_EQ(events.wait_for(kBound), std::future_status::ready);
  events.get();  // any answer will do: it came without waiting for the provider
  EXPECT_TRUE(PrefetchWaitFor([&] {
    return subscriber.Count() >= 2 || std::chrono::steady_clock::now() - started > kBound;
  }));
  EXPECT_GE(subscriber.Count(), 2);
  auto teardown = std::async(std::launch::async, [&] { return server_.Delete(); });
  ASSERT_EQ(teardown.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(teardown.get(), DAX_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);
}

}  // namespace
