// The iAP1 device's artwork fetching against the fake Apple device's iAP1
// device as a process (Bluetooth transport, the real authentication
// component): the now-playing track's image follows its metadata into the
// now-playing metapool and comes from the cache the next time; a transfer
// already running for the track is not asked for again, another track's
// request aborts it on the wire, and data of a transfer no longer running
// are ignored; a refused transfer clears the artwork flag, a malformed one
// leaves the metadata without image; the synchronous fetches by playback
// index, database index and UID, a malformed image failing them with 38
// and no bytes; ReCreate and Delete forget the image.

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "iap1_fake_device_rig.h"
#include "log_capture.h"

namespace iap1_artwork_fetch_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

// Two RGB 565 formats of the device: 4 x 2 (the larger, chosen) and 2 x 1.
// Tracks: 0 and 4 with good artwork, 1 with a descriptor whose rows hold no
// pixels (width 100, row size 0), 2 a podcast episode that has artwork but
// none in the device's formats (the request is refused), 3 without artwork
// (the current track at the start).
const char kIAP1ArtworkDevice[] = R"("artwork_formats": [[1, 2, 4, 2], [2, 3, 2, 1]],
  "now_playing": {"index": 3, "tracks": [
    {"title": "Zero", "uid": "0x2000000000000001", "caps": "0x4", "duration": 1000,
     "artwork": {"1": {"pixels": "1F00E0070000FFFF1F00E0070000FFFF"}}},
    {"title": "One", "uid": "0x2000000000000002", "caps": "0x4", "duration": 1000,
     "artwork": {"1": {"raw": "0200640001000000000000000000000000"}}},
    {"title": "Two", "uid": "0x2000000000000003", "caps": "0x4004", "duration": 1000},
    {"title": "Three", "uid": "0x2000000000000004", "caps": "0x0", "duration": 1000},
    {"title": "Four", "uid": "0x2000000000000005", "caps": "0x4", "duration": 1000,
     "artwork": {"1": {"pixels": "FFFF0000FFFF0000FFFF0000FFFF0000"}}}]})";
const uint64_t kIAP1ArtworkUid0 = 0x2000000000000001ull;
const uint64_t kIAP1ArtworkUid4 = 0x2000000000000005ull;

/// The artwork data of track 0 as the device sends them, into data.
void TrackZeroArtwork(DaxArray<uint8_t>* data) {
  static const uint8_t kData[] = {2,    0,    4,    0,    2,    0,    0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    8,    0x1F, 0x00, 0xE0, 0x07, 0x00, 0x00, 0xFF,
                                  0xFF, 0x1F, 0x00, 0xE0, 0x07, 0x00, 0x00, 0xFF, 0xFF};
  data->resize(0);
  data->append(kData, sizeof kData);
}

bool IsPng(const uint8_t* bytes, size_t size) {
  static const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size > sizeof kSignature && memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

class Iap1ArtworkFetchTest : public IAP1FakeDeviceRig {
 protected:
  /// The fake playing the artwork device (withholding what withhold names)
  /// and the device created on it.
  void Open(const std::string& withhold = "") {
    std::string device_keys = kIAP1ArtworkDevice;
    if (!withhold.empty()) device_keys += R"(, "withhold": [")" + withhold + R"("])";
    StartFake(device_keys);
    ASSERT_TRUE(fake->Ready());
    connection.reset(new Connection(transport_options));
    ASSERT_TRUE(connection->made);
    connection->NameExtendedLingo();
    ASSERT_EQ(connection->Create(&device, auth, options), DAX_OK);
    ASSERT_EQ(device.Artwork().FormatCount(), 2u);
  }
  void TearDown() override {
    if (connection) connection->transport.Abort();
    device.Delete();
    connection.reset();
    IAP1FakeDeviceRig::TearDown();
  }
  /// The device's now-playing index becomes index.
  void PlayIndex(int index) {
    char line[64];
    snprintf(line, sizeof line, "iap1 4 0x0027 01%08X", index);
    ASSERT_TRUE(fake->Command(line));
  }
  /// Entries of the now-playing track metapool.
  struct NowPlaying {
    std::string title;
    uint32_t flags = 0;
    std::vector<uint8_t> image;
  };
  NowPlaying Current() {
    NowPlaying now;
    IDaxPool* pool = nullptr;
    if (DaxCreatePool(&pool) != DAX_OK) return now;
    device.State().CopyTrackPool(pool);
    DaxString text;
    if (pool->GetString(DAXMETANAME_TITLE, 0, 0, &text) == DAX_OK) now.title = text.c_str();
    pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &now.flags);
    IDaxBlob* blob = nullptr;
    if (pool->GetData(DAXMETANAME_IMAGE, 0, 0, &blob) == DAX_OK) {
      const uint8_t* b = static_cast<const uint8_t*>(blob->GetData());
      now.image.assign(b, b + blob->GetSize());
      blob->Release();
    }
    pool->Release();
    return now;
  }
  /// Waits until the now-playing metapool was written n times in all.
  bool Written(size_t n) {
    return Eventually([&] { return log.Count("fill_track_metapool(") >= n; });
  }
  /// The transaction id of the next withheld artwork request.
  int32_t Withheld() {
    std::string held = fake->WaitEvent("iap1_withheld");
    return held.empty() ? -1 : atoi(FakeAppleProcess::Field(held, "tid").c_str());
  }

  LogCapture log;
  std::unique_ptr<Connection> connection;
  DaxIAP1Device device;
};

TEST_F(Iap1ArtworkFetchTest, NowPlayingImageFollowsItsMetadataThenComesFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PlayIndex(0);
  std::string sent = fake->WaitEvent("iap1_artwork");
  EXPECT_EQ(FakeAppleProcess::Field(sent, "command"), "16") << sent;
  EXPECT_EQ(FakeAppleProcess::Field(sent, "bytes"), "33") << sent;
  ASSERT_TRUE(Eventually([&] { return !Current().image.empty(); }));
  NowPlaying now = Current();
  EXPECT_EQ(now.title, "Zero");
  EXPECT_TRUE(IsPng(now.image.data(), now.image.size()));
  EXPECT_EQ(now.flags & 0x20, 0x20u) << "the artwork flag";
  EXPECT_EQ(log.Count("GetArtworkNP("), 1u);

  // A track without artwork, then track 0 again: its image from the cache,
  // nothing asked of the device.
  PlayIndex(3);
  ASSERT_TRUE(Eventually([&] { return Current().title == "Three"; }));
  EXPECT_TRUE(Current().image.empty()) << "a track without artwork has no image";
  PlayIndex(0);
  ASSERT_TRUE(Eventually([&] { return Current().title == "Zero"; }));
  EXPECT_EQ(Current().image, now.image);
  EXPECT_EQ(log.Count("GetArtworkNP("), 1u) << "a cache hit sends nothing";

  // ReCreate forgets the image (and reads the formats again).
  DaxArray<uint8_t> cached(1);
  EXPECT_EQ(device.ArtworkImages().Get(kIAP1ArtworkUid0, &cached), DAX_OK);
  ASSERT_EQ(device.ReCreate(kUrl, connection->params), DAX_OK);
  EXPECT_EQ(device.ArtworkImages().Get(kIAP1ArtworkUid0, &cached), DAXERR_NOT_FOUND);
  EXPECT_EQ(device.Artwork().FormatCount(), 2u);
}

TEST_F(Iap1ArtworkFetchTest, FailedAndMalformedTransfersKeepTheMetadata) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct Case {
    const char* what;
    int index;
    const char* title;
    uint32_t flags;  ///< after the transfer
    const char* line;
  } cases[] = {
      // Rows that hold no pixels: refused by the encoder, the flag stays.
      {"a malformed descriptor", 1, "One", 0x21, "payload/header mismatch"},
      // Refused by the device: no data, the artwork flag goes (the podcast
      // episode's type stays).
      {"a refused transfer", 2, "Two", 0x04, "Transfer failed, removing artwork flag from metapool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayIndex(c.index);
    ASSERT_TRUE(Eventually([&] { return log.Count(c.line) == 1; }));
    NowPlaying now = Current();
    EXPECT_EQ(now.title, c.title);
    EXPECT_TRUE(now.image.empty());
    EXPECT_EQ(now.flags, c.flags);
  }
}

TEST_F(Iap1ArtworkFetchTest, ARunningTransferIsNotAskedForAgainAndAnotherTrackAbortsIt) {
  ASSERT_NO_FATAL_FAILURE(Open("4:0x10"));
  PlayIndex(0);
  int32_t first = Withheld();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(Eventually([&] { return Current().title == "Zero"; })) << "the metadata do not wait for the image";
  size_t written = log.Count("fill_track_metapool(");
  EXPECT_TRUE(Current().image.empty());
  // The same track again: its transfer runs (25 inside), nothing is sent.
  PlayIndex(0);
  ASSERT_TRUE(Written(written + 1));
  EXPECT_EQ(log.Count("GetArtworkNP("), 1u);

  // Data under another transaction id are not the running transfer's.
  DaxArray<uint8_t> stale(1);
  TrackZeroArtwork(&stale);
  EXPECT_EQ(device.OnNowPlayingCoverArt(&stale, first + 7), DAX_OK);
  EXPECT_TRUE(Current().image.empty());
  // The running transfer's data reach the now-playing track.
  DaxArray<uint8_t> data(1);
  TrackZeroArtwork(&data);
  EXPECT_EQ(device.OnNowPlayingCoverArt(&data, first), DAX_OK);
  NowPlaying now = Current();
  EXPECT_TRUE(IsPng(now.image.data(), now.image.size()));

  // Track 4's transfer runs when track 1 comes: aborted on the wire, and a
  // transfer of its own.
  PlayIndex(4);
  int32_t fourth = Withheld();
  PlayIndex(1);
  std::string cancel = fake->WaitEvent("iap1_cancel");
  EXPECT_EQ(FakeAppleProcess::Field(cancel, "tid"), std::to_string(fourth)) << cancel;
  EXPECT_EQ(FakeAppleProcess::Field(cancel, "command"), "16") << cancel;
  int32_t second = Withheld();
  EXPECT_NE(second, fourth);
  ASSERT_TRUE(Eventually([&] { return Current().title == "One"; }));
  // The aborted transfer's late data change nothing; the running one's
  // still arrive (its data here are track 0's pixels).
  DaxArray<uint8_t> late(1);
  TrackZeroArtwork(&late);
  EXPECT_EQ(device.OnNowPlayingCoverArt(&late, fourth), DAX_OK);
  EXPECT_TRUE(Current().image.empty());
  DaxArray<uint8_t> own(1);
  TrackZeroArtwork(&own);
  EXPECT_EQ(device.OnNowPlayingCoverArt(&own, second), DAX_OK);
  EXPECT_FALSE(Current().image.empty());
  // Delete forgets the image.
  DaxArray<uint8_t> cached(1);
  EXPECT_EQ(device.ArtworkImages().Get(0x2000000000000002ull, &cached), DAX_OK);
  connection->transport.Abort();
  device.Delete();
  EXPECT_EQ(device.ArtworkImages().Get(0x2000000000000002ull, &cached), DAXERR_NOT_FOUND);
}

TEST_F(Iap1ArtworkFetchTest, SynchronousFetches) {
  {
    // Before the first identification no format is known.
    DaxIAP1Device::ArtworkCache cache;
    ASSERT_EQ(cache.Create(), DAX_OK);
    DaxIAP1Device::ArtworkTransfer transfer;
    ASSERT_EQ(transfer.Create(&cache, DaxIAP1Device::StoredArtwork{nullptr, nullptr}), DAX_OK);
    DaxIAPResponseManager responses;
    ASSERT_EQ(responses.Create(), DAX_OK);
    DaxIAPResponseFactory factory(&responses);
    DaxArray<uint8_t> out(1);
    EXPECT_EQ(transfer.GetArtworkUIDSync(nullptr, kIAP1ArtworkUid0, &out, &factory), 120);
    responses.Delete();
  }
  ASSERT_NO_FATAL_FAILURE(Open());
  DaxIAPResponseFactory factory(&device.Responses());
  IAP1TrackInfo four;
  four.uid = kIAP1ArtworkUid4;
  four.capabilities = 0x4;
  struct Case {
    const char* what;
    int kind;  ///< 0 playback index, 1 database index, 2 UID
    uint64_t uid;
    uint32_t index;
    const char* command;  ///< on the wire, or null: from the cache
  } cases[] = {
      {"playback index 4", 0, kIAP1ArtworkUid4, 4, "16"},
      {"the same track by database index", 1, kIAP1ArtworkUid4, 4, nullptr},
      {"the same track by UID", 2, kIAP1ArtworkUid4, 0, nullptr},
      {"track 0 by UID", 2, kIAP1ArtworkUid0, 0, "78"},
  };
  std::vector<uint8_t> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t asked = log.Count("GetArtworkNP(") + log.Count("GetArtworkByIdx(") + log.Count("GetArtworkByUID(");
    DaxArray<uint8_t> out(1);
    VelmoraError err = c.kind == 0   ? device.Artwork().GetArtworkPBSync(&device.Engine(), four, c.index, &out, &factory)
                       : c.kind == 1 ? device.Artwork().GetArtworkDBSync(&device.Engine(), four, c.index, &out, &factory)
                                     : device.Artwork().GetArtworkUIDSync(&device.Engine(), c.uid, &out, &factory);
    ASSERT_EQ(err, DAX_OK);
    EXPECT_TRUE(IsPng(out.data(), out.length()));
    size_t now = log.Count("GetArtworkNP(") + log.Count("GetArtworkByIdx(") + log.Count("GetArtworkByUID(");
    if (c.command) {
      std::string sent = fake->WaitEvent("iap1_artwork");
      EXPECT_EQ(FakeAppleProcess::Field(sent, "command"), c.command) << sent;
      EXPECT_EQ(now, asked + 1);
    } else {
      EXPECT_EQ(now, asked) << "a cache hit sends nothing";
    }
    if (c.uid == kIAP1ArtworkUid4) {
      std::vector<uint8_t> image(out.data(), out.data() + out.length());
      if (first.empty()) first = image;
      EXPECT_EQ(image, first);
    }
  }
  // Track 1's data are no image (rows that hold no pixels): 38 and nothing
  // in out, by playback and by database index, not the device's bytes.
  IAP1TrackInfo one;
  one.uid = 0x2000000000000002ull;
  one.capabilities = 0x4;
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "a malformed descriptor by playback index" : "a malformed descriptor by database index");
    DaxArray<uint8_t> bad(1);
    VelmoraError err = kind == 0 ? device.Artwork().GetArtworkPBSync(&device.Engine(), one, 1, &bad, &factory)
                                 : device.Artwork().GetArtworkDBSync(&device.Engine(), one, 1, &bad, &factory);
    EXPECT_EQ(err, DAXERR_CORRUPT);
    EXPECT_EQ(bad.length(), 0u);
    DaxArray<uint8_t> cached(1);
    EXPECT_EQ(device.ArtworkImages().Get(one.uid, &cached), DAXERR_NOT_FOUND) << "nothing cached";
  }
  // A track without a format the device offers: nothing fetched, 0.
  IAP1TrackInfo other;
  other.uid = 0x2000000000000009ull;
  IAP1TrackArtworkFormat none = {9, 1};
  other.artwork_formats.append(none);
  DaxArray<uint8_t> out(1);
  EXPECT_EQ(device.Artwork().GetArtworkPBSync(&device.Engine(), other, 0, &out, &factory), DAX_OK);
  EXPECT_EQ(out.length(), 0u);
}

TEST_F(Iap1ArtworkFetchTest, AFetchAnotherTrackSupersedesStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(Open("4:0x4E"));
  std::atomic<int> result{-1};
  std::thread fetch([&] {
    IAP1TrackInfo four;
    four.uid = kIAP1ArtworkUid4;
    four.capabilities = 0x4;
    DaxIAPResponseFactory factory(&device.Responses());
    DaxArray<uint8_t> out(1);
    result = device.Artwork().GetArtworkDBSync(&device.Engine(), four, 4, &out, &factory);
  });
  int32_t first = Withheld();
  // The now-playing track's artwork aborts the database fetch on the wire
  // (it answers 19 inside) and comes; then the fetch asks again.
  PlayIndex(0);
  std::string cancel = fake->WaitEvent("iap1_cancel");
  EXPECT_EQ(FakeAppleProcess::Field(cancel, "tid"), std::to_string(first)) << cancel;
  EXPECT_EQ(FakeAppleProcess::Field(cancel, "command"), "78") << cancel;
  EXPECT_TRUE(Eventually([&] { return Current().title == "Zero" && !Current().image.empty(); }));
  int32_t second = Withheld();
  EXPECT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(result.load(), -1) << "still fetching";
  // The device goes: the fetch ends with the link.
  connection->transport.Abort();
  fetch.join();
  EXPECT_EQ(result.load(), 30);
}

}  // namespace iap1_artwork_fetch_test_local
