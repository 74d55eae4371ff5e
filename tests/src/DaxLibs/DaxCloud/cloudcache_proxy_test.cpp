// Cache URLs opened through the proxy VFS against the origin server as a
// process: bytes equal the origin's, cached bytes are served without a new
// request, and quota pressure evicts whole tracks.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "DaxClock.h"
#include "DaxCloudCacheStorage.h"
#include "DaxPluginHost.h"
#include "cloudcache_origin_process.h"
#include "cloudcache_test_support.h"

namespace {

using cloudcache_test::TempFolder;
using cloudcache_test::Text;

// Opens cache URLs on a DaxCloudCacheStorage whose origin is a separate server process, and checks
// the bytes, the origin's request log and the disk space used. Open stores an item, gets its cache
// URL from the storage and hands that URL straight back to it, with no HTTP server in between.
// ReadAll then drains the client that comes out, which the caller must Release. An unchanged
// request log proves that the cache answered. The eviction test moves this clock by hand, because
// the age of an access decides which track goes.
std::atomic<uint64_t> g_proxy_test_now{1000000};
uint64_t ProxyTestNow() { return g_proxy_test_now.load(); }

std::string Content(size_t size, int seed) {
  std::string s(size, '\0');
  // Without the i / 251 term the bytes would repeat every 256, and a block served from an offset
  // wrong by 256 would pass unnoticed. With it, bytes 256 apart differ by 1 or 2. The seed sets
  // the files apart from one another in the same way.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xff);
  return s;
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_TRACK_STORAGE_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    content_ = Content(700000, 1);
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before the origin starts.
    std::ofstream(root_.file("t1.mp3"), std::ios::binary) << content_;
    std::ofstream(root_.file("cut.mp3"), std::ios::binary) << content_;
    // cut.mp3 has the same content as t1.mp3, but the origin ends each answer for it after 300000
    // bytes.
    origin_.reset(new CloudcacheOrigin(root_.path(), {"/cut.mp3=cut:300000"}));
    ASSERT_TRUE(origin_->ready());
  }

  // Upserts uid for the origin's path and opens its cache URL's proxy.
  IDaxVfsHttpClient* Open(DaxCloudCacheStorage& storage, const char* uid, const std::string& path,
                          bool cache_only = false, VelmoraError expected = DAX_OK) {
    DaxString url;
    url.assign(("http://h/x?cacheuid=" + std::string(uid) + "&service=svc&user=alice&cacheinfo=online%2C60").c_str());
    CacheItemRef item = CacheItemRef::make();
    EXPECT_EQ(item->InitFromUrl(url), DAX_OK);
    // A path that starts with "file:" is stored as it is, which lets a test offer a remote URL
    // that does not lead to the origin.
    item->remoteurl.assign(path.rfind("file:", 0) == 0 ? path.c_str() : origin_->Url(path).c_str());
    EXPECT_EQ(storage.UpsertCacheItem(&item), DAX_OK);
    DaxString cache_url;
    EXPECT_EQ(storage.GetItemCacheURL(item->uid, Text("http://127.0.0.1:49300/dev"), Text(""), Text("master"), 0,
                                      Text("test"), cache_only, &cache_url),
              DAX_OK);
    void* out = nullptr;
    EXPECT_EQ(storage.OpenResourceFromURL(cache_url, &out), expected);
    return static_cast<IDaxVfsHttpClient*>(out);
  }

  // A read may return fewer bytes than asked for, so the next offset follows from what has
  // arrived. The first error ends the loop and is left in last; the bytes read before it are still
  // returned.
  static std::string ReadAll(IDaxVfsHttpClient* vfs, uint64_t offset, size_t size, VelmoraError* last) {
    std::string out;
    *last = DAX_OK;
    while (out.size() < size) {
      char buffer[65536];
      size_t want = std::min(sizeof buffer, size - out.size());
      size_t got = 0;
      *last = vfs->ReadAt(buffer, offset + out.size(), want, &got, 5000);
      if (*last) break;
      out.append(buffer, got);
    }
    return out;
  }

  TempFolder root_;
  TempFolder folder_;
  std::string content_;
  std::unique_ptr<CloudcacheOrigin> origin_;
};

TEST_F(ProxyTest, ServesTheOriginsBytesAndThenTheCachedOnes) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 16), DAX_OK);
  IDaxVfsHttpClient* vfs = Open(storage, "t1", "/t1.mp3");
  ASSERT_NE(vfs, nullptr);
  ASSERT_EQ(vfs->Open(5000), DAX_OK);
  EXPECT_EQ(vfs->GetSize(), content_.size());
  EXPECT_STREQ(vfs->GetContentType(), "audio/mpeg");
  // A piece from the start, the middle and the end, then the whole file, which overlaps all three
  // and so mixes bytes already fetched with new ones.
  struct Range {
    uint64_t offset;
    size_t size;
  } ranges[] = {{0, 1000}, {350000, 4096}, {content_.size() - 777, 777}, {0, content_.size()}};
  VelmoraError last;
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.offset);
    EXPECT_TRUE(ReadAll(vfs, r.offset, r.size, &last) == content_.substr(r.offset, r.size));
    EXPECT_EQ(last, DAX_OK);
  }
  char byte;
  size_t got = 0;
  // The first offset past the content is the end of the file, even for a single byte.
  EXPECT_EQ(vfs->ReadAt(&byte, content_.size(), 1, &got, 1000), DAXERR_END_OF_FILE);
  // Taken after the whole body has been read, so that any later request by the second reader would
  // raise the count.
  size_t requests = origin_->Requests().size();
  ASSERT_GE(requests, 1u);
  bool trailers = true;
  for (const std::string& line : origin_->Requests())
    trailers &= line.find("\"TE\": \"trailers\"") != std::string::npos ||
                line.find("\"Te\": \"trailers\"") != std::string::npos;
  EXPECT_TRUE(trailers) << "the cache URL's request header reaches the origin";
  vfs->Release();

  // A second reader is served from the cache alone.
  vfs = Open(storage, "t1", "/t1.mp3");
  ASSERT_NE(vfs, nullptr);
  ASSERT_EQ(vfs->Open(5000), DAX_OK);
  EXPECT_TRUE(ReadAll(vfs, 0, content_.size(), &last) == content_);
  EXPECT_EQ(origin_->Requests().size(), requests);
  vfs->Release();
  ResourceTransferState state;
  ASSERT_EQ(storage.GetTransferState(Text("t1"), &state), DAX_OK);
  EXPECT_EQ(state.TransferState, 3);
}

TEST_F(ProxyTest, CacheOnlyNeverAsksTheOriginAndACutBodyClaimsOnlyWhatArrived) {
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 16), DAX_OK);
  IDaxVfsHttpClient* vfs = Open(storage, "t1", "/t1.mp3", true);
  ASSERT_NE(vfs, nullptr);
  char buffer[100];
  size_t got = 0;
  // Nothing is cached yet, so a cache-only read has to fail, and it must do so without a request
  // reaching the origin.
  EXPECT_EQ(vfs->ReadAt(buffer, 0, sizeof buffer, &got, 1000), DAXERR_NOT_FOUND);
  EXPECT_TRUE(origin_->Requests().empty());
  vfs->Release();

  vfs = Open(storage, "cut", "/cut.mp3");
  ASSERT_NE(vfs, nullptr);
  VelmoraError last;
  // The origin cuts every answer after 300000 bytes; a read past what
  // arrived starts a new fetch there, so a reader gets 300000-byte steps
  // until a fetch it waits for is cut.
  std::string read = ReadAll(vfs, 0, content_.size(), &last);
  EXPECT_GE(read.size(), 300000u);
  // The steps can be 300000, 300000 and 100000. The last is shorter than the cut, so a complete
  // read is possible; otherwise the length is a multiple of 300000 and the read ends with an
  // error.
  if (read.size() < content_.size()) {
    EXPECT_EQ(read.size() % 300000, 0u);
    EXPECT_EQ(last, DAXERR_CORRUPT);
  }
  EXPECT_TRUE(read == content_.substr(0, read.size()));
  vfs->Release();
  dax::shared_ptr<dax::trackstorage::Track> track = storage.GetTrack(Text("cut"), false);
  ASSERT_TRUE(track);
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  ASSERT_EQ(track->GetResource("master", &resource), DAX_OK);
  dax::range::multi_byterange held;
  ASSERT_EQ(resource->CachedRanges(&held), DAX_OK);
  EXPECT_EQ(held.total(), read.size()) << "no range claims a byte that did not arrive";
  // Together with the total above, this means the cached bytes are one run from offset 0 without a
  // gap.
  EXPECT_EQ(held.contiguous_from(0), read.size());

  // Storing the item and making its cache URL both succeed; the refusal comes only when that URL
  // is opened.
  Open(storage, "local", "file:///etc/hostname", false, DAXERR_INVALID_ARG);
}

TEST_F(ProxyTest, AFullQuotaEvictsTheOldestUnheldTrackEverywhere) {
  for (int i = 0; i < 8; ++i)
    std::ofstream(root_.file("q" + std::to_string(i) + ".mp3"), std::ios::binary) << Content(900000, i);
  // Set before the storage is created, so that the access times it takes come from the clock this
  // test moves.
  DaxSetRealTimeSource(ProxyTestNow);
  DaxCloudCacheStorage storage;
  ASSERT_EQ(storage.Create(nullptr, nullptr, folder_.path().c_str(), 4), DAX_OK);
  // Eight tracks of 900000 bytes are 7200000, against a quota of 4 MiB or 4194304. Four fit with
  // 3600000 and five would need 4500000, so the later tracks can be stored only if earlier ones
  // go.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    std::string uid = "q" + std::to_string(i);
    IDaxVfsHttpClient* vfs = Open(storage, uid.c_str(), "/" + uid + ".mp3");
    ASSERT_NE(vfs, nullptr);
    VelmoraError last;
    std::string read = ReadAll(vfs, 0, 900000, &last);
    EXPECT_EQ(last, DAX_OK);
    EXPECT_TRUE(read == Content(900000, i));
    vfs->Release();
    // The accesses of one second are all "now": let the clock move on.
    g_proxy_test_now += 10;
    // Counts everything under the folder by file length, not just the track data, so files kept
    // beside the tracks have to fit in the quota as well.
    std::string command = "du -sb '" + folder_.path() + "' | cut -f1";
    FILE* p = popen(command.c_str(), "r");
    unsigned long long bytes = 0;
    ASSERT_EQ(fscanf(p, "%llu", &bytes), 1);
    pclose(p);
    EXPECT_LE(bytes, 4ull << 20) << "the folder never holds more than the quota";
  }
  // The newest tracks stay; items, rows and tracks agree.
  DaxArray<DaxString> uids;
  ASSERT_EQ(storage.ListItems(&uids), DAX_OK);
  EXPECT_GE(uids.length(), 2u);
  EXPECT_LE(uids.length(), 4u);
  DaxArray<CacheItemRef> rows;
  ASSERT_EQ(storage.Database().GetAllItems(&rows), DAX_OK);
  EXPECT_EQ(rows.length(), uids.length());
  for (uint32_t i = 0; i < uids.length(); ++i) {
    struct stat st;
    // Each item still listed must have its folder on disk, so an eviction may not leave an item
    // behind without its track.
    EXPECT_EQ(stat(folder_.file(std::string("tracks/") + uids[i].c_str()).c_str(), &st), 0) << uids[i].c_str();
  }
  EXPECT_STREQ(uids[uids.length() - 1].c_str(), "q7");

  // Rows that need room: the database's write makes it through the
  // wrapper's retry, which evicts, and succeeds.
  cloudcache_test::LogCapture log;
  // 300 remote URLs of more than 3000 characters add over 900000 bytes of rows to a folder that
  // the tracks have nearly filled.
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // One second per row gives each item an access time of its own, so the order of age stays
    // clear.
    g_proxy_test_now += 1;
    std::string uid = "row" + std::to_string(i);
    CacheItemRef item = CacheItemRef::make();
    ASSERT_EQ(item->InitFromRow(uid.c_str(), (origin_->Url("/") + std::string(3000, 'p')).c_str(),
                                g_proxy_test_now.load(), 0, "svc", "alice", "", "online,60", ""),
              DAX_OK);
    ASSERT_EQ(storage.UpsertCacheItem(&item), DAX_OK);
  }
  EXPECT_GT(log.Count("->HandleNotEnoughSpace()"), 0) << "a database write asked for room";
  DaxArray<DaxString> after;
  ASSERT_EQ(storage.ListItems(&after), DAX_OK);
  DaxArray<CacheItemRef> rows_after;
  ASSERT_EQ(storage.Database().GetAllItems(&rows_after), DAX_OK);
  EXPECT_EQ(rows_after.length(), after.length()) << "rows and items agree after evictions";
  DaxSetRealTimeSource(nullptr);
}

}  // namespace
