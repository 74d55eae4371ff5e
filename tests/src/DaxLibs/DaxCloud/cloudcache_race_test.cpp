// Every way into the cache storage at once, for 10 s: upserts, cache URL
// opens and proxy reads against the origin process, purges every 10 ms,
// evictions, the track storage's own deletions and resets; then teardown.
// Meant for ThreadSanitizer: no report, no deadlock (the test's time-out).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaxCloudCacheStorage.h"
#include "DaxCloudCacheTimers.h"
#include "DaxPluginHost.h"
#include "DaxThread.h"
#include "cloudcache_origin_process.h"
#include "cloudcache_test_support.h"

namespace {

using cloudcache_test::TempFolder;
using cloudcache_test::Text;

// Drives one DaxCloudCacheStorage from four threads and a 10 ms timer for ten seconds, then stops
// them and destroys it. Three threads store an item, open its cache URL and read from it, while
// the fourth evicts tracks, resets items and writes function rows. HeldNone adds no track to the
// held list. Most results are not checked, because another thread may remove an item between two
// calls; the test asks only that some reads succeed and that the run ends.
struct HeldNone : IDaxCloudCacheHeldTracks {
  VelmoraError GetHeldTracks(DaxArray<DaxString>*) override { return DAX_OK; }
};

TEST(CloudcacheRaceTest, EverythingAtOnceThenTeardown) {
  const DaxPluginModule* module = nullptr;
  ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  TempFolder root, folder;
  std::string content(200000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(root.file("t.bin"), std::ios::binary) << content;
  CloudcacheOrigin origin(root.path());
  ASSERT_TRUE(origin.ready());

  HeldNone held;
  auto storage = std::make_unique<DaxCloudCacheStorage>();
  // A small quota: evictions happen all the time.
  ASSERT_EQ(storage->Create(nullptr, &held, folder.path().c_str(), 2), DAX_OK);
  DaxCloudCacheTimers timers(storage.get(), 10);
  ASSERT_EQ(timers.Create(), DAX_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Twelve ids in all. The readers start at 0, 1 and 2 and step by 3, so each keeps to four of
  // them, for example u0, u3, u6 and u9. The fourth thread steps by 1 and meets them all.
  auto uid_of = [](unsigned n) { return "u" + std::to_string(n % 12); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned n = t; !stop; n += 3) {
        DaxString url;
        std::string info = n % 5 == 0 ? "online%2C0" : "online%2C1";  // some expire at once
        url.assign(("http://h/x?cacheuid=" + uid_of(n) + "&service=svc&user=alice&cacheinfo=" + info).c_str());
        CacheItemRef item = CacheItemRef::make();
        // A failed ASSERT in here leaves only this thread's lambda; the test goes on and still
        // joins the thread.
        ASSERT_EQ(item->InitFromUrl(url), DAX_OK);
        item->remoteurl.assign(origin.Url("/t.bin").c_str());
        if (storage->UpsertCacheItem(&item) != DAX_OK) continue;
        DaxString cache_url;
        if (storage->GetItemCacheURL(item->uid, Text("http://h"), Text(""), Text("master"), 0, Text("c"), false,
                                     &cache_url) != DAX_OK)
          continue;
        void* out = nullptr;
        if (storage->OpenResourceFromURL(cache_url, &out) != DAX_OK) continue;
        IDaxVfsHttpClient* vfs = static_cast<IDaxVfsHttpClient*>(out);
        char buffer[8192];
        size_t got = 0;
        if (vfs->ReadAt(buffer, (n * 4099) % content.size(), sizeof buffer, &got, 2000) == DAX_OK) ++reads;
        vfs->Release();
        ResourceTransferState state;
        storage->GetTransferState(item->uid, &state);
      }
    });
  }
  threads.emplace_back([&] {
    for (unsigned n = 0; !stop; ++n) {
      dax::basic_string asking, give_up;
      asking.assign("race");
      // Asks on behalf of a track named race which one to give up, then reports that track as
      // deleted, the way a full track storage would.
      if (storage->OnQuotaExceeded(asking, &give_up) == DAX_OK) {
        dax::basic_string uid;
        uid.assign(give_up);
        storage->OnDeleteTrack(uid);
      }
      storage->ResetItems(Text("svc"), Text("alice"), n % 2 == 0);
      DaxArray<uint8_t> output;
      // The track may be gone by now, in which case the row is refused, so neither result is
      // checked.
      storage->UpsertFunction(Text(uid_of(n)), Text("f"), Text("i"), output);
      storage->GetFunction(Text(uid_of(n)), Text("f"), Text("i"), &output);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop = true;
  // The threads use the test's local variables by reference, so they must all have ended before
  // any of those is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  // Teardown while the timer may be purging.
  ASSERT_EQ(timers.Delete(), DAX_OK);
  // The timers were given the plain storage pointer, so they have to be stopped before the storage
  // goes.
  storage.reset();
}

}  // namespace
