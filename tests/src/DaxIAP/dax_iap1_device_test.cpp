// The iAP1 device's own behaviour over a scripted device that never answers
// identification (so that Create ends with the link's time-out after every
// member exists): event targets and delivery, the owner operations the
// engine calls, container types, and the now-playing track metapool with
// its flags.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "DaxIAP1Device.h"
#include "DaxMetaNames.h"
#include "eventually.h"
#include "iap1_scripted_rig.h"
#include "log_capture.h"

namespace iap1_device_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

/// An event target that notes "code/param" of every event (and, when it
/// has a name and an order list, "name:code/param" there too).
class NotedTarget : public IDaxEventSink {
 public:
  // Without an order list the pointer stays null, and OnEvent fills just this target's own list.
  NotedTarget() = default;
  NotedTarget(const char* name, std::vector<std::string>* order) : name(name), order(order) {}
  // Targets are locals of a test, so both counts are a constant 1 and Release deletes nothing. A
  // target must therefore be detached, or the device deleted, before it leaves its scope.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  // Events can come from the link's thread while the test reads, hence the lock. Code 37 with
  // first parameter 3 is noted as "37/3". The lock belongs to one target, so it does not guard the
  // shared order list.
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::to_string(event.code) + "/" + std::to_string(event.param[0]));
    if (order) order->push_back(name + ":" + seen.back());
    return DAX_OK;
  }
  // Swaps the list out under the lock, so a second call returns just what arrived after the first.
  // The tests use this to check one phase at a time.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }

 private:
  std::string name;
  std::vector<std::string>* order = nullptr;  ///< shared, written under the events mutex
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Keeps the errors in order of arrival, without a lock. The test reads the list right after its
// own OnDeviceError call and before it aborts the transport, when the link has nothing to report
// yet.
class RecordingErrorSink : public IDaxIAPDeviceErrorSink {
 public:
  void OnIAPDeviceError(VelmoraError error) override { errors.push_back(error); }
  std::vector<VelmoraError> errors;
};

// The rig is a base class, so its transport is built before the device and destroyed after it.
class DaxIAP1DeviceTest : public ::testing::Test, public IAP1ScriptedRig {
 protected:
  // Builds a device whose Create has failed but which still takes calls, the state all tests of
  // this fixture start from.
  void SetUp() override {
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
    // Nothing answers: StartIDPS gives up quickly and Create returns.
    pool->AddUint32(DAXMETANAME_IAP_COMMAND_TIMEOUT, 0, 50);
    // The time-out has to be in the pool before Create. With none configured a command goes on
    // waiting for its answer, and this Create would not come back soon.
    params.SetPool(pool);
    ASSERT_EQ(transport.Create(&create_params, nullptr), DAX_OK);
    // Just the error sink is given. Events go to the targets that a test attaches itself.
    DaxIAPSinks sinks{nullptr, nullptr, &errors};
    // A failure of any kind is accepted, because the tests need the members that Create has built
    // and not its result.
    EXPECT_NE(device.Create("usb://1-1", params, sinks, DaxIAPComponents{&transport, nullptr, nullptr}, nullptr),
              DAX_OK);
  }
  // The link ends first, then the device, then the transport the device was given by pointer, and
  // last the pool. Tests that have aborted and deleted already come through here a second time, so
  // both calls have to bear repeating.
  void TearDown() override {
    transport.Abort();
    device.Delete();
    transport.Delete();
    pool->Release();
  }
  // The fixture owns one reference, taken in SetUp and released at the end of TearDown.
  IDaxPool* pool = nullptr;
  DaxIAPOpenParameters params;
  RecordingErrorSink errors;
  DaxIAP1Device device;
};

// The URL decides the kind of target: "pid=0" listens to now playing, no pid to the device itself,
// and "pid=1" is a third kind, which hears none of these events until Delete.
TEST_F(DaxIAP1DeviceTest, EventsReachTheirKindsOfTarget) {
  NotedTarget now_playing, own, other, twice;
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1?pid=0", &now_playing), DAX_OK);
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1", &own), DAX_OK);
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1?pid=1", &other), DAX_OK);
  // The same target is attached twice on purpose. Attaching does not merge duplicates, so each
  // now-playing event and error is noted twice in its list.
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1?pid=0", &twice), DAX_OK);
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1?pid=0", &twice), DAX_OK);
  EXPECT_EQ(device.AttachEvents("iap://usb://1-1?pid=0", nullptr), DAX_OK) << "a null target registers nothing";
  // A now-playing target attached before a device one: an error still
  // reaches the device's targets first.
  std::vector<std::string> order;
  NotedTarget early_now_playing("now playing", &order), late_own("device", &order);
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1?pid=0", &early_now_playing), DAX_OK);
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1", &late_own), DAX_OK);

  device.OnNowPlayingPlaylistChanged();
  // The device's mode 1 is translated to 3 before it is stored and sent, so the event is "37/3"
  // and GetShuffle below returns 3.
  device.OnShuffleModeChanged(1);  // songs: 3
  device.OnShuffleModeChanged(1);  // unchanged: nothing
  device.OnRepeatModeChanged(1);   // one: 2
  // An unknown mode also leaves the stored value alone: GetRepeat below still returns 2, the
  // translation of the 1 before it.
  device.OnRepeatModeChanged(9);   // unknown: nothing
  device.OnDatabaseChanged();
  device.OnNowPlayingAppName("Music", nullptr);
  device.OnDeviceError(24);
  EXPECT_EQ(now_playing.Take(), (std::vector<std::string>{"21/0", "37/3", "38/2", "15/24"}));
  // The database change gives "75/3" and the application report "21/0". Both go to the device's
  // target alone, while the error "15/24" reaches both kinds.
  EXPECT_EQ(own.Take(), (std::vector<std::string>{"75/3", "21/0", "15/24"}));
  EXPECT_TRUE(other.Take().empty());
  EXPECT_EQ(twice.Take(), (std::vector<std::string>{"21/0", "21/0", "37/3", "37/3", "38/2", "38/2", "15/24", "15/24"}));
  EXPECT_EQ(errors.errors, std::vector<VelmoraError>{24}) << "the error sink heard of it";
  std::vector<std::string> errors_in_order;
  // The order list holds the notes of all events, so the error's notes are picked out before the
  // sequence is compared.
  for (const std::string& e : order)
    if (e.find(":15/24") != std::string::npos) errors_in_order.push_back(e);
  EXPECT_EQ(errors_in_order, (std::vector<std::string>{"device:15/24", "now playing:15/24"}));
  ASSERT_EQ(device.DetachEvents(&early_now_playing), DAX_OK);
  ASSERT_EQ(device.DetachEvents(&late_own), DAX_OK);
  // The getters return the translated values that the events carried, and not the numbers the
  // device sent.
  int32_t mode = 0;
  EXPECT_EQ(device.GetShuffle(&mode), DAX_OK);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(device.GetRepeat(&mode), DAX_OK);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(device.Artwork().FormatCount(), 0u) << "an error leaves no artwork formats";

  // DetachEvents takes no URL, just the target, and so removes all entries of that target.
  ASSERT_EQ(device.DetachEvents(&twice), DAX_OK);
  device.OnNowPlayingPlaylistChanged();
  EXPECT_TRUE(twice.Take().empty()) << "both entries removed";
  EXPECT_EQ(now_playing.Take(), std::vector<std::string>{"21/0"});
  // As the device core does: the transport ends first (the link reports
  // the end as a device error), then the device.
  transport.Abort();
  // Abort's error arrives from the link's thread, so the test polls. Take empties the list, so
  // what each poll returns must be kept, or the check below would find nothing.
  std::vector<std::string> own_seen;
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& e : own.Take()) own_seen.push_back(e);
    return !own_seen.empty();
  }));
  EXPECT_EQ(own_seen, std::vector<std::string>{"15/30"});
  device.Delete();
  EXPECT_EQ(own.Take(), std::vector<std::string>{"15/30"}) << "every kind at Delete";
  // Nothing was taken from this target since the playlist change, so it holds the link's end and
  // the report from Delete. The "pid=1" target has just the one from Delete, because the link's
  // error passed it by.
  EXPECT_EQ(now_playing.Take(), (std::vector<std::string>{"15/30", "15/30"}));
  EXPECT_EQ(other.Take(), std::vector<std::string>{"15/30"});
}

TEST_F(DaxIAP1DeviceTest, NowPlayingApplication) {
  NotedTarget own;
  ASSERT_EQ(device.AttachEvents("iap://usb://1-1", &own), DAX_OK);
  IDaxPool* copy = nullptr;
  ASSERT_EQ(DaxCreatePool(&copy), DAX_OK);
  // The first report sends an event even though the bundle is Apple's own and the flag stays
  // false.
  device.OnNowPlayingAppName(nullptr, "com.apple.Music");
  EXPECT_FALSE(device.State().NonAppleApplication());
  EXPECT_EQ(own.Take(), std::vector<std::string>{"21/0"});
  // Another application: the pool is emptied, the flag set, one event; the
  // same report again changes nothing.
  device.OnNowPlayingAppName(nullptr, "org.example.radio");
  device.OnNowPlayingAppName(nullptr, "org.example.radio");
  EXPECT_TRUE(device.State().NonAppleApplication());
  EXPECT_EQ(own.Take(), std::vector<std::string>{"21/0"});
  // The track pool is read through a copy in a pool the test owns. The bundle name must be in it
  // although the pool was emptied when the application changed.
  ASSERT_EQ(device.State().CopyTrackPool(copy), DAX_OK);
  DaxString bundle;
  EXPECT_EQ(copy->GetString(DAXMETANAME_NOWPLAYING_APP_BUNDLE_NAME, 0, 0, &bundle), DAX_OK);
  EXPECT_STREQ(bundle.c_str(), "org.example.radio");
  copy->Release();
  // A missing destination is refused as an invalid argument.
  EXPECT_EQ(device.State().CopyTrackPool(nullptr), DAXERR_INVALID_ARG);
  device.DetachEvents(&own);  // the target goes before the device
}

TEST_F(DaxIAP1DeviceTest, ContainerInfoAndLaterOperations) {
  struct Row {
    const char* url;
    VelmoraError result;
  } rows[] = {
      {"iap://usb://1-1?pid=1&ctx=1-12", DAXERR_INVALID_ARG},
      {"iap://usb://1-1?pid=1&ctx=1-x", DAXERR_INVALID_ARG},
      {"iap://usb://1-1?pid=1&ctx=1-0", DAXERR_INVALID_ARG},
      {"iap://usb://1-1?pid=1&ctx=1-11", DAX_OK},
      {"iap://usb://1-1?pid=1&ctx=1", DAX_OK},
      {"iap://usb://1-1?pid=0&ctx=1-12", DAX_OK},
      {"iap://usb://1-1", DAX_OK},
  };
  // Under "pid=1" the number after the dash in ctx must be 1 to 11: 0, 12 and "x" are refused, 11
  // and no number at all are accepted. Under "pid=0" the same "1-12" passes, so the range is not
  // checked there.
  for (const Row& row : rows) {
    // Reset for each row, so a type left by an earlier row cannot satisfy the check.
    int32_t type = 0;
    EXPECT_EQ(device.GetContainerInfo(row.url, &type), row.result) << row.url;
    if (row.result == DAX_OK) {
      EXPECT_EQ(type, 0x30A40662) << "a folder on USB";
    }
  }
  // Nothing answers: a blocking operation and an asynchronous one end
  // with the link's failure, the latter completed once.
  EXPECT_NE(device.Stop(nullptr), DAX_OK);
  // The test's own reference keeps the completion readable after the device is deleted.
  DaxSharedRef<RecordingCompletion> done;
  DaxSharedRef<RecordingCompletion>::Make(&done);
  device.NextTrack(DaxSharedRef<DaxIAPResponse>(done));
  EXPECT_TRUE(Eventually([&] { return !done->Results().empty(); }));
  EXPECT_EQ(device.ReCreate("usb://1-2", params), DAXERR_INVALID_ARG) << "another device's URL";
  transport.Abort();
  device.Delete();
  // Counted after Abort and Delete, because either of them could have completed the request a
  // second time.
  ASSERT_EQ(done->Results().size(), 1u);
  EXPECT_NE(done->Results()[0], DAX_OK);
}

TEST(DaxIAP1DeviceTrackTest, FlagsOfCapabilities) {
  struct Row {
    uint32_t capabilities;
    const char* title;
    uint32_t flags;
  } rows[] = {
      {0x2005, "Song", 0x1022}, {0x10, "Podcast", 8},  {0x4000, "x", 4},
      {0, "iTunes Genius Mix 3", 0x1000000}, {0, "Song", 1}, {0x1AE, "x", 1 | 0x20 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800},
  };
  // ComputeTrackFlags is static and needs no device. Capability 0x10 gives flag 8 and 0x4000 gives
  // 4. With capabilities 0 the title decides: "Song" gives 1, the Genius mix title 0x1000000 and
  // no 1.
  for (const Row& row : rows)
    EXPECT_EQ(DaxIAP1Device::ComputeTrackFlags(row.capabilities, row.title), row.flags) << std::hex << row.capabilities;
}

TEST(DaxIAP1DeviceTrackTest, TrackMetapool) {
  IDaxPool* pool = nullptr;
  ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  // A previous track with four chapters.
  for (uint32_t k = 1; k <= 4; ++k) {
    // Slots 1 to 4 stand for chapters, slot 0 for the track itself. They are filled with old data
    // so that leftovers would show.
    uint8_t record[24] = {};
    pool->AddData(DAXMETANAME_CHAPTER_INFO, k, record, sizeof record, DAX_POOL_OBJECT);
    pool->AddString(DAXMETANAME_TITLE, k, "old");
  }
  IAP1TrackInfo track;
  track.title.assign("Song");
  track.artist.assign("Artist");
  track.duration = 180000;
  track.uid = 0x1122334455667788ull;
  // Two chapters replace four: slots 1 and 2 are overwritten, 3 and 4 have to be removed.
  track.chapters.resize(2);
  track.chapters[0].start = 0;
  track.chapters[0].duration = 1000;
  track.chapters[0].name.assign("Intro");
  track.chapters[1].start = 1000;
  track.chapters[1].duration = 2000;
  // The fields run from second to year, so these values must read "2011-06-05T14:03:09" in the
  // pool.
  track.release_date = IAP1TrackDate{9, 3, 14, 5, 6, 2011};
  uint32_t flags = 0x1022;
  DaxIAP1Device::FillTrackMetapool(pool, track, &flags, 2, 9, false, true);
  uint32_t value = 0;
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_NOWPLAYING_TRACK_INDEX, 0, 0, &value), DAX_OK);
  EXPECT_EQ(value, 3u) << "index + 1";
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT, 0, 0, &value), DAX_OK);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &value), DAX_OK);
  EXPECT_EQ(value, 0x1022u);
  DaxString text;
  EXPECT_EQ(pool->GetString(DAXMETANAME_DATE, 0, 0, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "2011-06-05T14:03:09");
  EXPECT_EQ(pool->GetString(DAXMETANAME_TITLE, 0, 1, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "Intro");
  EXPECT_EQ(pool->Exists(DAXMETANAME_CHAPTER_INFO, 3), 118) << "the surplus chapters went";
  EXPECT_EQ(pool->Exists(DAXMETANAME_TITLE, 4), 118);
  IDaxBlob* blob = nullptr;
  // GetData hands out a reference that the test has to release.
  ASSERT_EQ(pool->GetData(DAXMETANAME_CHAPTER_INFO, 0, 2, &blob), DAX_OK);
  ASSERT_EQ(blob->GetSize(), 24u);
  const uint8_t* r = static_cast<const uint8_t*>(blob->GetData());
  EXPECT_EQ(r[4], 2) << "chapter number";
  uint64_t start = 0;
  // The start is a 64-bit value at offset 8, copied out because the byte pointer promises no
  // alignment. The second chapter's 1000 is stored multiplied by 70560, as 70560000.
  memcpy(&start, r + 8, 8);
  EXPECT_EQ(start, 1000u * 70560u);
  blob->Release();

  // A year alone; an empty title clears the flags; another application's
  // list reads as index and count 0.
  IAP1TrackInfo bare;
  // The same pool is filled again, so whatever the bare track lacks has to be removed and not just
  // left unwritten.
  bare.year = 1999;
  // These flags go in non-zero, so the 0 read back below is the work of the empty title.
  flags = 0x22;
  DaxIAP1Device::FillTrackMetapool(pool, bare, &flags, 4, 7, true, true);
  EXPECT_EQ(pool->GetString(DAXMETANAME_DATE, 0, 0, &text), DAX_OK);
  EXPECT_STREQ(text.c_str(), "1999");
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &value), DAX_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(pool->GetUint32(DAXMETANAME_NOWPLAYING_TRACK_INDEX, 0, 0, &value), DAX_OK);
  // Index 4 would read as 5, but the first of the two switches, now true, makes it 0.
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(pool->Exists(DAXMETANAME_TITLE, 0), 118) << "no title: removed";
  EXPECT_EQ(pool->Exists(DAXMETANAME_CHAPTER_INFO, 1), 118);
  pool->Release();
}

}  // namespace iap1_device_test_local
