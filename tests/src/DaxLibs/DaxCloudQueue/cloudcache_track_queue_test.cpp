// The track queue with fake track providers as processes and the engine's
// player stand-in: which providers are asked, how a walk passes over cached
// tracks, what is held, and that a slow provider holds up nobody else.
// Which tracks count as cached is the test's (the queue's storage seam);
// the player has no cache to open here, so every download ends unopened.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "DaxCloudCacheTrackQueue.h"
#include "DaxLogEx.h"
#include "fake_track_provider_process.h"
#include "queue_log_capture.h"
#include "test_track_queue.h"

namespace {

const int kQueueWaitSeconds = 20;

/// A DaxString argument from a literal.
struct Text : DaxString {
  explicit Text(const std::string& s) { assign(s.c_str()); }
};

template <class Condition>
bool WaitFor(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kQueueWaitSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> Actions(const FakeTrackProvider& provider, const char* value = "TrackID") {
  std::vector<std::string> out;
  for (const auto& r : provider.Requests()) out.push_back(r.action + " " + r.Value(value));
  return out;
}

std::vector<std::string> SixTracks() {
  std::vector<std::string> list;
  for (int i = 1; i <= 6; ++i)
    list.push_back("t" + std::to_string(i) + " u" + std::to_string(i) + " http://127.0.0.1:9/t" + std::to_string(i) +
                   " online,60 1");
  return list;
}

DaxCloudCommon::CacheInfo Limit(int32_t limit) {
  DaxCloudCommon::CacheInfo info;
  info.prefetchLimit = limit;
  return info;
}

struct QueueFixture {
  TestTrackQueue queue;
  explicit QueueFixture(uint32_t default_limit = 2, uint32_t max_lookahead = 10) {
    TrackQueueConfig config;
    config.defaultPrefetchLimit = default_limit;
    config.maxLookAhead = max_lookahead;
    EXPECT_EQ(queue.Create(nullptr, config), DAX_OK);
  }
  ~QueueFixture() { queue.Delete(); }
};

std::vector<std::string> Held(DaxCloudCacheTrackQueue* queue) {
  DaxArray<HeldTrack> held;
  EXPECT_EQ(queue->CopyHeldTracks(&held), DAX_OK);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < held.length(); ++i) out.push_back(std::string(held[i].cursor.c_str()) + "/" + held[i].uid.c_str());
  return out;
}

TEST(CloudcacheTrackQueueTest, AWalkOverCachedTracksStopsAtTheLimitTellingTheProviderOfEach) {
  QueueLogCapture log;
  FakeTrackProvider provider(SixTracks());
  ASSERT_TRUE(provider.ready());
  QueueFixture fixture;
  fixture.queue.SetCached({"u2", "u3", "u4", "u5", "u6"});
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("radio"), Text(provider.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("radio"), Text("t1"), Text("u1"), Limit(3)), DAX_OK);
  const std::vector<std::string> expected = {"RequestNextTrack t1", "OnTrackEvent t2", "RequestNextTrack t2",
                                             "OnTrackEvent t3",     "RequestNextTrack t3", "OnTrackEvent t4"};
  ASSERT_TRUE(WaitFor([&] { return Actions(provider).size() >= expected.size(); }));
  ASSERT_TRUE(WaitFor([&] { return log.Count("has reached cached tracks limit : 3") == 1; }));
  EXPECT_EQ(Actions(provider), expected);
  for (const auto& r : provider.Requests()) {
    if (r.action == "OnTrackEvent") {
      EXPECT_EQ(r.Value("Code"), "3");
    }
  }
  EXPECT_EQ(Held(&fixture.queue), (std::vector<std::string>{"t1/u1", "t2/u2", "t3/u3", "t4/u4"}));
  EXPECT_EQ(log.Count("DownloadInit("), 0u);  // nothing queued
}

TEST(CloudcacheTrackQueueTest, LimitsOfAnUpdateAndUnknownOrSilentProviders) {
  QueueLogCapture log;
  FakeTrackProvider provider(SixTracks());
  ASSERT_TRUE(provider.ready());
  QueueFixture fixture(/*default_limit=*/2);
  fixture.queue.SetCached({"u2", "u3", "u4", "u5", "u6"});
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("never-updated"), Text(provider.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("zero"), Text(provider.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("default"), Text(provider.CallbackUrl())), DAX_OK);
  EXPECT_EQ(fixture.queue.UpdateProvider(Text("unknown"), Text("t1"), Text("u1"), Limit(3)), DAX_OK);
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("zero"), Text("t1"), Text("u1"), Limit(0)), DAX_OK);
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("default"), Text("t1"), Text("u1"), Limit(-1)), DAX_OK);
  // The default limit of 2 walks past two cached tracks.
  ASSERT_TRUE(WaitFor([&] { return log.Count("has reached cached tracks limit : 2") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return log.Count("has reached cached tracks limit : 0") == 1; }));
  std::vector<std::string> asked;
  for (const auto& r : provider.Requests()) asked.push_back(r.Value("ProviderID") + " " + r.action);
  EXPECT_EQ(asked, (std::vector<std::string>{"default RequestNextTrack", "default OnTrackEvent",
                                             "default RequestNextTrack", "default OnTrackEvent"}));
}

TEST(CloudcacheTrackQueueTest, TwoProvidersWithOneIdUpdateTheFirstAndUnregisterBoth) {
  QueueLogCapture log;
  FakeTrackProvider first(SixTracks()), second(SixTracks());
  ASSERT_TRUE(first.ready() && second.ready());
  QueueFixture fixture;
  fixture.queue.SetCached({"u2", "u3", "u4", "u5", "u6"});
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("radio"), Text(first.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("radio"), Text(second.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("radio"), Text("t1"), Text("u1"), Limit(1)), DAX_OK);
  ASSERT_TRUE(WaitFor([&] { return log.Count("has reached cached tracks limit : 1") == 1; }));
  EXPECT_EQ(Actions(first), (std::vector<std::string>{"RequestNextTrack t1", "OnTrackEvent t2"}));
  EXPECT_TRUE(second.Requests().empty());

  ASSERT_EQ(fixture.queue.UnregisterProvider(Text("radio")), DAX_OK);
  ASSERT_TRUE(WaitFor([&] { return log.Count("Removing provider (providerid: radio)") == 2; }));
  // The prefetcher publishes the held tracks after its pass over the
  // providers, so they are looked at once that pass has ended.
  EXPECT_TRUE(WaitFor([&] { return Held(&fixture.queue).empty(); }));
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("radio"), Text("t3"), Text("u3"), Limit(1)), DAX_OK);
  // A later provider's walk shows the prefetcher has passed the update.
  FakeTrackProvider third(SixTracks());
  ASSERT_TRUE(third.ready());
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("tv"), Text(third.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("tv"), Text("t5"), Text("u5"), Limit(1)), DAX_OK);
  ASSERT_TRUE(WaitFor([&] { return log.Count("has reached cached tracks limit : 1") == 2; }));
  EXPECT_EQ(first.Requests().size(), 2u);
  EXPECT_TRUE(second.Requests().empty());
}

TEST(CloudcacheTrackQueueTest, ATrackLeftUncachedByItsDownloadRestsTheProvider) {
  QueueLogCapture log;
  FakeTrackProvider provider(SixTracks());
  ASSERT_TRUE(provider.ready());
  QueueFixture fixture;
  ASSERT_EQ(fixture.queue.RegisterProvider(Text("radio"), Text(provider.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("radio"), Text("t1"), Text("u1"), Limit(3)), DAX_OK);
  ASSERT_TRUE(WaitFor([&] { return log.Count("has been previously cached without success") == 1; }));
  EXPECT_EQ(log.Count("Download(url: cloudtrack://play?cacheuid=u2&"), 1u) << log.All();
  EXPECT_EQ(Actions(provider), (std::vector<std::string>{"RequestNextTrack t1", "RequestNextTrack t1"}));
  // The track reported and the one handed out are what the provider holds.
  EXPECT_EQ(Held(&fixture.queue), (std::vector<std::string>{"t1/u1"}));

  // An update starts it again.
  fixture.queue.SetCached({"u2"});
  ASSERT_EQ(fixture.queue.UpdateProvider(Text("radio"), Text("t1"), Text("u1"), Limit(3)), DAX_OK);
  ASSERT_TRUE(WaitFor([&] { return log.Count("has been previously cached without success") == 2; }));
  EXPECT_EQ(log.Count("Download(url: cloudtrack://play?cacheuid=u3&"), 1u) << log.All();
}

std::vector<std::string> Playlist(const std::string& prefix) {
  std::vector<std::string> list;
  for (int i = 1; i <= 6; ++i) {
    std::string n = std::to_string(i);
    list.push_back(prefix + "t" + n + " " + prefix + "u" + n + " http://127.0.0.1:9/" + prefix + n + " online,60 1");
  }
  return list;
}

// The first pass that held two entries, as "cursor/provider" from head on.
std::vector<std::string> FirstTwoEntryQueue(QueueLogCapture* log) {
  std::istringstream lines(log->All());
  std::string line, head;
  while (std::getline(lines, line)) {
    size_t at = line.find("queue[0] = ");
    if (at != std::string::npos) head = line.substr(at + 11);
    at = line.find("queue[1] = ");
    if (at != std::string::npos) return {head, line.substr(at + 11)};
  }
  return {};
}

TEST(CloudcacheTrackQueueTest, EntriesNearerTheirProvidersTrackGoFirstThenTheOlder) {
  // Provider "a" is updated first; "walked" is how many cached tracks each
  // passes over before its uncached one, i.e. the look-ahead of its entry.
  struct Case {
    int aWalked, bWalked;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {3, 0, {"bt2, provider = b", "at5, provider = a"}},  // the younger but nearer first
      {0, 0, {"at2, provider = a", "bt2, provider = b"}},  // equal: the older first
      {0, 3, {"at2, provider = a", "bt5, provider = b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a walks " + std::to_string(c.aWalked) + ", b walks " + std::to_string(c.bWalked));
    QueueLogCapture log;
    FakeTrackProvider a(Playlist("a")), b(Playlist("b"));
    ASSERT_TRUE(a.ready() && b.ready());
    // Downloads open on a cache that never answers: each stays running
    // until cancelled, so the entries wait in the queue.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    TestTrackQueue queue;
    TrackQueueConfig config;
    config.serverUrl.assign(("cloudcache://127.0.0.1:" + std::to_string(silent.address().port()) + "/d.xml").c_str());
    config.defaultPrefetchLimit = 5;
    config.maxLookAhead = 10;
    ASSERT_EQ(queue.Create(nullptr, config), DAX_OK);
    std::set<std::string> cached;
    for (const char* p : {"a", "b"}) {
      const int walked = p[0] == 'a' ? c.aWalked : c.bWalked;
      for (int i = 2; i <= walked + 1; ++i) cached.insert(p + std::string("u") + std::to_string(i));
    }
    queue.SetCached(cached);
    ASSERT_EQ(queue.RegisterProvider(Text("a"), Text(a.CallbackUrl())), DAX_OK);
    ASSERT_EQ(queue.RegisterProvider(Text("b"), Text(b.CallbackUrl())), DAX_OK);
    ASSERT_EQ(queue.UpdateProvider(Text("a"), Text("at1"), Text("au1"), Limit(5)), DAX_OK);
    ASSERT_TRUE(WaitFor([&] { return log.Count("queue[0] = at") > 0; })) << log.All();
    ASSERT_EQ(queue.UpdateProvider(Text("b"), Text("bt1"), Text("bu1"), Limit(5)), DAX_OK);
    ASSERT_TRUE(WaitFor([&] { return log.Count("queue[1] = ") > 0; })) << log.All();
    EXPECT_EQ(FirstTwoEntryQueue(&log), c.order);
    queue.Delete();
  }
}

TEST(CloudcacheTrackQueueTest, ASlowProviderHoldsUpNoUpdateNoHeldTrackReadAndNoTeardown) {
  QueueLogCapture log;
  FakeTrackProvider slow(SixTracks(), {"--fault", "delay:20"});
  FakeTrackProvider quick(SixTracks());
  ASSERT_TRUE(slow.ready() && quick.ready());
  auto fixture = std::make_unique<QueueFixture>();
  fixture->queue.SetCached({"u2", "u3", "u4", "u5", "u6"});
  ASSERT_EQ(fixture->queue.RegisterProvider(Text("slow"), Text(slow.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture->queue.RegisterProvider(Text("quick"), Text(quick.CallbackUrl())), DAX_OK);
  ASSERT_EQ(fixture->queue.UpdateProvider(Text("slow"), Text("t1"), Text("u1"), Limit(3)), DAX_OK);
  ASSERT_TRUE(WaitFor([&] { return slow.Requests().size() == 1; }));

  // The slow provider's request is under way: nothing else waits for it.
  auto calls = std::async(std::launch::async, [&] {
    fixture->queue.UpdateProvider(Text("quick"), Text("t1"), Text("u1"), Limit(1));
    fixture->queue.Pause(true);
    fixture->queue.Pause(false);
    DaxTrackEventRecord event = {3, 10000, 10000, 0, {0, 0}};
    fixture->queue.NotifyTrackEvent(Text("u1"), event);
    return Held(&fixture->queue).size();
  });
  ASSERT_EQ(calls.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto teardown = std::async(std::launch::async, [&] { fixture.reset(); });
  ASSERT_EQ(teardown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(slow.Requests().size(), 1u);
}

}  // namespace
