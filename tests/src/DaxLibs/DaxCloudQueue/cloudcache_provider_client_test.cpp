// The track queue's SOAP client against the fake track provider as a
// process: the requests as the provider sees them on the wire, the limits
// that send nothing, and every kind of bad reply with its own result.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "DaxCloudCacheProviderClient.h"
#include "DaxHTTPConnectionTracker.h"
#include "fake_track_provider_process.h"

namespace {

const char kProviderNamespace[] = "urn:urn:schemas-example-com:service:DaxCloudCacheTrackQueue:1";

struct ProviderClientFixture {
  DaxHTTPConnectionTracker* tracker = nullptr;
  ProviderClientFixture() {
    EXPECT_EQ(DaxHTTPConnectionTracker::Create(&tracker), DAX_OK);
    tracker->SetConnectTimeout(30000);
  }
  ~ProviderClientFixture() { tracker->Delete(); }
};

void MakeProvider(ProviderRequestState* state, const char* id, const std::string& url, uint32_t limit,
                  uint32_t cached = 0, uint32_t lookahead = 0) {
  state->id.assign(id);
  state->callbackUrl.assign(url.c_str());
  state->prefetchLimit = limit;
  state->cachedCount = cached;
  state->lookaheadCount = lookahead;
}

std::string Envelope(const std::string& inner) {
  return std::string(
             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n") +
         inner + "</s:Body>\r\n</s:Envelope>\r\n";
}

TEST(CloudcacheProviderClientTest, RequestNextTrackGoesOutAsWrittenAndReadsTheAnswer) {
  FakeTrackProvider provider({"t<1& u1 http://o/1 online,60 2", "t2 u2 http://127.0.0.1:9/t2.mp3 online,60,9 3"});
  ASSERT_TRUE(provider.ready());
  ProviderClientFixture fixture;
  DaxCloudCacheProviderClient client(fixture.tracker, 10);
  ProviderRequestState state;
  MakeProvider(&state, "r&d<1", provider.CallbackUrl(), 5, 1, 4);
  DaxString track, url;
  track.assign("t<1&");
  HeldTrack next;
  uint32_t scanned = 0;
  ASSERT_EQ(client.RequestNextTrack(&state, track, &next, &url, &scanned), DAX_OK);
  EXPECT_STREQ(next.cursor.c_str(), "t2");
  EXPECT_STREQ(next.uid.c_str(), "u2");
  EXPECT_EQ(scanned, 3u);
  EXPECT_EQ(std::string(url.c_str()).rfind("cloudtrack://play?cacheuid=u2&remoteurl=http%3A%2F%2F127.0.0.1", 0), 0u)
      << url.c_str();
  EXPECT_EQ(state.prefetchLimit, 5u);  // 9 is no lower

  auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.requestLine, "POST /trackqueue HTTP/1.1");
  const std::string body = Envelope(std::string("<u:RequestNextTrack xmlns:u=\"") + kProviderNamespace +
                                    "\">\r\n<ProviderID>r&amp;d&lt;1</ProviderID>\r\n<TrackID>t&lt;1&amp;</TrackID>\r\n"
                                    "<MaxLookAhead>6</MaxLookAhead>\r\n</u:RequestNextTrack>\r\n");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Value("ProviderID"), "r&d<1");
  const char* names[] = {"HOST", "CONTENT-LENGTH", "CONTENT-TYPE", "SOAPACTION", "DATE", "USER-AGENT"};
  ASSERT_GE(r.headers.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.headers[i].first, names[i]) << i;
  EXPECT_EQ(r.headers[0].second, "127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_EQ(r.headers[1].second, std::to_string(body.size()));
  EXPECT_EQ(r.headers[2].second, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(r.headers[3].second, std::string("\"") + kProviderNamespace + "#RequestNextTrack\"");
}

TEST(CloudcacheProviderClientTest, LimitsAnswerEndOfFileWithoutAnyRequest) {
  FakeTrackProvider provider({"t1 u1 http://o/1 online,60 1", "t2 u2 http://o/2 online,60 1"});
  ASSERT_TRUE(provider.ready());
  ProviderClientFixture fixture;
  DaxCloudCacheProviderClient client(fixture.tracker, 4);
  struct Case {
    const char* name;
    uint32_t limit, cached, lookahead;
  } cases[] = {{"cached tracks limit", 2, 2, 0}, {"prefetch limit 0", 0, 0, 0}, {"look-ahead reached", 5, 0, 4}};
  for (const Case& c : cases) {
    ProviderRequestState state;
    MakeProvider(&state, "radio", provider.CallbackUrl(), c.limit, c.cached, c.lookahead);
    DaxString track, url;
    track.assign("t1");
    HeldTrack next;
    uint32_t scanned = 0;
    EXPECT_EQ(client.RequestNextTrack(&state, track, &next, &url, &scanned), DAXERR_END_OF_FILE) << c.name;
  }
  EXPECT_TRUE(provider.Requests().empty());
}

TEST(CloudcacheProviderClientTest, BadRepliesHaveTheirOwnResults) {
  struct Case {
    const char* fault;
    VelmoraError expected;
    bool cursorSet;  // outputs taken before the missing value stay set
  } cases[] = {
      {"missing:ScannedCount", DAXERR_INVALID_REQUEST, false},
      {"missing:NextTrackCacheInfo", DAXERR_INVALID_REQUEST, true},
      {"status500", DAXERR_INVALID_REQUEST, false},
      {"garbage", DAXERR_CORRUPT, false},
      {"doctype", DAXERR_CORRUPT, false},
      {"huge", DAXERR_CORRUPT, false},
  };
  for (const Case& c : cases) {
    FakeTrackProvider provider({"t1 u1 http://o/1 online,60 1", "t2 u2 http://o/2 online,60 1"}, {"--fault", c.fault});
    ASSERT_TRUE(provider.ready()) << c.fault;
    ProviderClientFixture fixture;
    DaxCloudCacheProviderClient client(fixture.tracker, 10);
    ProviderRequestState state;
    MakeProvider(&state, "radio", provider.CallbackUrl(), 3);
    DaxString track, url;
    track.assign("t1");
    HeldTrack next;
    uint32_t scanned = 0;
    EXPECT_EQ(client.RequestNextTrack(&state, track, &next, &url, &scanned), c.expected) << c.fault;
    EXPECT_STREQ(next.cursor.c_str(), c.cursorSet ? "t2" : "") << c.fault;
    EXPECT_STREQ(next.uid.c_str(), c.cursorSet ? "u2" : "") << c.fault;
    EXPECT_EQ(url.empty(), !c.cursorSet) << c.fault;
    EXPECT_EQ(scanned, c.cursorSet ? 1u : 0u) << c.fault;
  }
}

TEST(CloudcacheProviderClientTest, ReplyCacheInfoLowersThePrefetchLimitOnlyDownwards) {
  struct Case {
    const char* info;
    uint32_t expectedLimit;
  } cases[] = {{"online,60,1", 1}, {"online,60", 3}, {"online,60,-1", 3}, {"online,60,5", 3}, {"online,60,3", 3}};
  for (const Case& c : cases) {
    FakeTrackProvider provider({"t1 u1 http://o/1 online,60 1", std::string("t2 u2 http://o/2 ") + c.info + " 1"});
    ASSERT_TRUE(provider.ready()) << c.info;
    ProviderClientFixture fixture;
    DaxCloudCacheProviderClient client(fixture.tracker, 10);
    ProviderRequestState state;
    MakeProvider(&state, "radio", provider.CallbackUrl(), 3);
    DaxString track, url;
    track.assign("t1");
    HeldTrack next;
    uint32_t scanned = 0;
    ASSERT_EQ(client.RequestNextTrack(&state, track, &next, &url, &scanned), DAX_OK) << c.info;
    EXPECT_EQ(state.prefetchLimit, c.expectedLimit) << c.info;
  }
}

TEST(CloudcacheProviderClientTest, TrackEventsCarryTheEventPairsAndAnHttpErrorIsNoFailure) {
  for (const char* fault : {"none", "status500"}) {
    FakeTrackProvider provider({}, {"--event-fault", fault});
    ASSERT_TRUE(provider.ready());
    ProviderClientFixture fixture;
    DaxCloudCacheProviderClient client(fixture.tracker, 10);
    ProviderRequestState state;
    MakeProvider(&state, "radio", provider.CallbackUrl(), 3);
    HeldTrack track;
    track.cursor.assign("t2");
    track.uid.assign("u<2");
    DaxTrackEventRecord event = {3, 10000, 10000, 0, {0, 0}};
    ASSERT_EQ(client.SendTrackEvent(state, track, event), DAX_OK) << fault;
    auto requests = provider.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              Envelope(std::string("<u:OnTrackEvent xmlns:u=\"") + kProviderNamespace +
                       "\">\r\n<ProviderID>radio</ProviderID>\r\n<TrackID>t2</TrackID>\r\n"
                       "<CacheUID>u&lt;2</CacheUID>\r\n<Code>3</Code>\r\n<Done>10000</Done>\r\n<Error>0</Error>\r\n"
                       "<Name>TrackEvent</Name>\r\n</u:OnTrackEvent>\r\n"));
    EXPECT_EQ(requests[0].headers[3].second, std::string("\"") + kProviderNamespace + "#OnTrackEvent\"");
  }
}

TEST(CloudcacheProviderClientTest, CallbackUrlsThatAreNoPlainHttpAreRefusedUnsent) {
  ProviderClientFixture fixture;
  DaxCloudCacheProviderClient client(fixture.tracker, 10);
  for (const char* url : {"https://127.0.0.1:1/x", "file:///etc/passwd", "http://user:secret@127.0.0.1:1/",
                          "http://name.example/", "", "http://127.0.0.1:99999/"}) {
    ProviderRequestState state;
    MakeProvider(&state, "radio", url, 3);
    DaxString track, out_url;
    track.assign("t1");
    HeldTrack next;
    uint32_t scanned = 0;
    EXPECT_EQ(client.RequestNextTrack(&state, track, &next, &out_url, &scanned), DAXERR_INVALID_ARG) << url;
    DaxTrackEventRecord event = {3, 10000, 10000, 0, {0, 0}};
    EXPECT_EQ(client.SendTrackEvent(state, next, event), DAXERR_INVALID_ARG) << url;
  }
}

TEST(CloudcacheProviderClientTest, CancelEndsARequestToASilentProvider) {
  FakeTrackProvider provider({"t1 u1 http://o/1 online,60 1", "t2 u2 http://o/2 online,60 1"}, {"--fault", "silent"});
  ASSERT_TRUE(provider.ready());
  ProviderClientFixture fixture;
  DaxCloudCacheProviderClient client(fixture.tracker, 10);
  ProviderRequestState state;
  MakeProvider(&state, "radio", provider.CallbackUrl(), 3);
  auto running = std::async(std::launch::async, [&] {
    DaxString track, url;
    track.assign("t1");
    HeldTrack next;
    uint32_t scanned = 0;
    return client.RequestNextTrack(&state, track, &next, &url, &scanned);
  });
  // Cancel once the provider holds the request.
  for (int i = 0; i < 1000 && provider.Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(provider.Requests().size(), 1u);
  fixture.tracker->Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), DAXERR_CANCELLED);
}

}  // namespace
