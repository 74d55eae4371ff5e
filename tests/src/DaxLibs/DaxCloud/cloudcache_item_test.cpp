// The cache-info text and the cache item.

#include <gtest/gtest.h>

#include "CacheItem.h"
#include "DaxClock.h"

namespace {

// Checks the cache-info text in both directions, then the cache item built from a URL, from a
// database row and by updating one from the other. The first test needs only CacheInfo records.
// The second puts a fixed clock in place first, because InitFromUrl takes the access time from it
// and derives the expiry from that time plus the lifetime, and it takes the clock out again at the
// end.
TEST(CacheInfoTest, TextFormTable) {
  // The mode is matched by prefix and without regard to case, so "onlinex" counts as online while
  // "onl" does not. A lifetime of 0 also makes the mode 0. A lifetime of 4294967296, one past 32
  // bits, is held at 0xFFFFFFFF.
  struct Case {
    const char* text;
    uint32_t mode;
    uint32_t lifetime;
    int32_t limit;  // read from a record that starts at {0, 0, 99}
  } cases[] = {
      {"online,60", 2, 60, -1},     {"OFFLINE,10,3", 1, 10, 3}, {"onlinex,5,1", 2, 5, 1},
      {"online,0,7", 0, 0, 7},      {"cached,30", 0, 0, -1},    {"online", 0, 0, 99},
      {",60", 0, 0, 99},            {"", 0, 0, 99},             {"offline,1440", 1, 1440, -1},
      {"offline,abc,x", 0, 0, 0},   {"online,,5", 0, 0, -1},    {"onl,60", 0, 0, -1},
      {"online,4294967296,1", 2, 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DaxCloudCommon::CacheInfo info;
    // Starting from 7, 7 and 99 shows which fields a text changes: "online" alone resets mode and
    // lifetime to 0 but leaves the limit at 99.
    info.mode = 7;
    info.lifetimeMinutes = 7;
    info.prefetchLimit = 99;
    info.ReadFromString(c.text);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.lifetimeMinutes, c.lifetime);
    EXPECT_EQ(info.prefetchLimit, c.limit);
  }
  // Mode 0 gives an empty text whatever the other fields hold, and mode 5 is written as online.
  struct Written {
    DaxCloudCommon::CacheInfo info;
    const char* text;
  } written[] = {
      {{0, 30, 5}, ""}, {{1, 30, -1}, "offline,30,-1"}, {{2, 60, 3}, "online,60,3"}, {{5, 1, -1}, "online,1,-1"}};
  for (const Written& w : written) {
    DaxString out;
    ASSERT_EQ(w.info.WriteToString(&out), DAX_OK);
    EXPECT_STREQ(out.c_str(), w.text);
  }
}

uint64_t g_item_test_now = 1000000;
uint64_t ItemTestNow() { return g_item_test_now; }

TEST(CacheItemTest, FromUrlRowAndUpdate) {
  DaxSetRealTimeSource(ItemTestNow);
  struct UrlCase {
    const char* url;
    uint64_t expires_after_atime;
  } urls[] = {
      {"http://h/x?cacheuid=t1&cacheinfo=online%2C60&remoteurl=http%3A%2F%2Fo%2Ft1&service=svc&user=alice", 3600},
      {"http://h/x?cacheuid=t1", 0},
      // 60 x 71582789 wraps at 32 bits to 44.
      {"http://h/x?cacheuid=t1&cacheinfo=online%2C71582789", 44},
  };
  for (const UrlCase& c : urls) {
    SCOPED_TRACE(c.url);
    DaxString url;
    ASSERT_EQ(url.assign(c.url), DAX_OK);
    CacheItem item;
    ASSERT_EQ(item.InitFromUrl(url), DAX_OK);
    EXPECT_STREQ(item.uid.c_str(), "t1");
    EXPECT_EQ(item.atime, g_item_test_now);
    EXPECT_EQ(item.expires - item.atime, c.expires_after_atime);
    EXPECT_TRUE(item.options.empty());
  }
  DaxString url;
  ASSERT_EQ(url.assign(urls[0].url), DAX_OK);
  CacheItem from_url;
  ASSERT_EQ(from_url.InitFromUrl(url), DAX_OK);
  EXPECT_STREQ(from_url.remoteurl.c_str(), "http://o/t1");
  EXPECT_STREQ(from_url.serviceid.c_str(), "svc");
  EXPECT_STREQ(from_url.userid.c_str(), "alice");

  // The old values differ from the URL's, so the checks show which side wins: the expiry stays
  // 777, while even the URL's empty options replace "opt".
  CacheItem stored;
  ASSERT_EQ(stored.InitFromRow("t1", "http://old", 50, 777, "s0", "u0", "pp", "offline,10,2", "opt"), DAX_OK);
  EXPECT_EQ(stored.cacheInfo.mode, 1u);
  EXPECT_EQ(stored.cacheInfo.prefetchLimit, 2);
  auto track = dax::shared_ptr<dax::trackstorage::Track>();
  ASSERT_EQ(stored.UpdateFrom(from_url), DAX_OK);
  EXPECT_EQ(stored.expires, 777u) << "an update keeps the target's expiry";
  EXPECT_EQ(stored.atime, g_item_test_now);
  EXPECT_STREQ(stored.remoteurl.c_str(), "http://o/t1");
  EXPECT_EQ(stored.cacheInfo.mode, 2u);
  EXPECT_TRUE(stored.options.empty());
  DaxString query;
  ASSERT_EQ(stored.FormatCacheUidQuery(&query), DAX_OK);
  EXPECT_STREQ(query.c_str(), "?cache_uid=t1");

  // Null columns read as empty strings, and the prefetch limit stays at -1.
  CacheItem nulls;
  ASSERT_EQ(nulls.InitFromRow(nullptr, nullptr, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr), DAX_OK);
  EXPECT_TRUE(nulls.uid.empty());
  EXPECT_EQ(nulls.cacheInfo.prefetchLimit, -1);
  DaxSetRealTimeSource(nullptr);
}

}  // namespace
