// The playlist selector: which requests its factory takes, and what one
// Select of a listing asks of the device, through an "iap" folder that the
// engine's class factory makes (the test plug-in loaded as the engine loads
// it) over a recording device of class "DaxIAPDevice" in the registry.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxIAPPlaylistSelector.h"
#include "DaxMetaNames.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "allocation_counter.h"
#include "log_capture.h"
#include "recording_iap_device.h"

// Runs the selector against a metapool that a test fills with entry addresses, and checks the play
// call that arrives at the far end. Select reads the pool when it is called, gathers the entries,
// has the class factory make a folder for their device, and sends that folder one play request. A
// local folder ends in the recording device, whose calls land in a script shared by the process; a
// "ddp" folder ends in a test module that writes to an option. Both records accumulate, so they
// are cleared before each table row.
extern "C" VelmoraError DaxCreateIAPPlaylistSelector(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::CountingWindow;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingIAPDevice;
using dax_iap_test::RecordingIAPDeviceScript;

// The registry creates the device by class name, so a test has no pointer to it and reaches it
// through this one shared script.
RecordingIAPDeviceScript& SelectorScript() { return RecordingIAPDeviceScript::Get(); }

// Keeps the order of the calls but leaves out others such as Create and GetContainerInfo, so that
// a comparison also catches a second, unwanted play request.
std::vector<std::string> SelectorPlayCalls() {
  std::vector<std::string> out;
  for (const std::string& c : SelectorScript().Calls())
    if (c.rfind("Play", 0) == 0) out.push_back(c);
  return out;
}

class PlaylistSelectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(RecordingIAPDevice::Install(), DAX_OK);
    const DaxPluginModule* module = nullptr;
    ASSERT_EQ(DaxPluginHost::Load(DAX_IAP_PLUGIN, &module), DAX_OK);
    ASSERT_EQ(DaxPluginHost::Load(DAX_DDP_TEST_MODULE, &module), DAX_OK);
  }
  void SetUp() override {
    SelectorScript().Reset();
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  }
  // Disconnect has to name the devices a test used, and comes before the check that none is alive.
  // A test with a further device name must add it here.
  void TearDown() override {
    RecordingIAPDevice::Disconnect({"wifi://phone", "usb-1"});
    pool->Release();
    EXPECT_EQ(SelectorScript().alive, 0);
  }

  /// The listing: entries 1..n with index 1 and count n (or as given).
  void Listing(const std::vector<std::string>& paths, int index = 1, int count = -1) {
    pool->ResetItems();
    for (size_t i = 0; i < paths.size(); ++i)
      pool->AddString(DAXMETANAME_VFS_PATH, static_cast<uint32_t>(i + 1), paths[i].c_str());
    // Index and count sit at position 0, apart from the paths at 1..n. The count can differ from
    // what is stored: one path with count 2 announces a second entry that is not there.
    pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, static_cast<uint32_t>(index));
    pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, static_cast<uint32_t>(count < 0 ? paths.size() : count));
  }
  // The caller owns the returned reference. Tests end with a Release that must give 0, which shows
  // that Select kept no reference to its selector.
  IDaxVfsTrackSelector* Selector() {
    DaxClassAttributes attributes{};
    attributes.iid = IDaxVfsTrackSelector::iid;
    attributes.io.pool = pool;
    void* out = nullptr;
    EXPECT_EQ(DaxCreateIAPPlaylistSelector(&out, attributes), DAX_OK);
    return static_cast<IDaxVfsTrackSelector*>(out);
  }
  static VelmoraError Select(IDaxVfsTrackSelector* selector, uint32_t index) {
    VelmoraTrackSelection selection{};
    selection.index = index;
    return selector->Select(&selection);
  }

  // Shared by Listing and the selector, so a listing written after the selector was made is the
  // one its next Select sees.
  IDaxPool* pool = nullptr;
};

TEST_F(PlaylistSelectorTest, TheFactoryWantsAMetapoolAndTheSelectorInterface) {
  for (const char* iid : {IDaxVfsTrackSelector::iid, IDaxVfsCancelable::iid, IDaxVfs::iid,
                          static_cast<const char*>(nullptr)}) {
    DaxClassAttributes attributes{};
    attributes.iid = iid;
    void* out = nullptr;
    // A refusal must come before anything is allocated, even for the right interface when the
    // metapool is absent.
    CountingWindow window;
    EXPECT_EQ(DaxCreateIAPPlaylistSelector(&out, attributes), DAXERR_NOT_MINE) << (iid ? iid : "none");
    EXPECT_EQ(window.Count(), 0u);
  }
  DaxClassAttributes attributes{};
  attributes.iid = IDaxVfsCancelable::iid;
  attributes.io.pool = pool;
  void* out = nullptr;
  EXPECT_EQ(DaxCreateIAPPlaylistSelector(&out, attributes), DAXERR_NOT_MINE);
  IDaxVfsTrackSelector* selector = Selector();
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(selector->QueryInterface(&out, IDaxUnknown::iid), DAXERR_NOT_MINE) << "only its two interfaces";
  ASSERT_EQ(selector->QueryInterface(&out, IDaxVfsCancelable::iid), DAX_OK);
  EXPECT_EQ(static_cast<IDaxVfsCancelable*>(out)->Cancel(), DAX_OK) << "outside a Select: nothing to cancel";
  static_cast<IDaxVfsCancelable*>(out)->Release();
  EXPECT_EQ(selector->Release(), 0);
}

TEST_F(PlaylistSelectorTest, ASelectionBecomesOnePlayRequest) {
  const std::string dev = "iaptrack://wifi://phone";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    // Counts from 1, while the play call counts from 0: index 2 of [11 12 13] starts at 1. Index 0
    // and an index past the end, such as 5 of 2, both start at 0.
    uint32_t index;
    // One play call carries a single library for its whole list, so entries that differ in
    // library, or of which only some have one, are refused instead of being split into several
    // calls.
    VelmoraError result;
    // The collection call lists library, cid, composerCID, genreCID, ctype and a start index. The
    // type 0 row gives (L1, 9, 2, 3, 0, 4), its 4 coming from cindex; type 2 puts 0 there, and a
    // collection alone takes idx. A radio station passes its uid as the cid, with zeros after it.
    std::string play;  ///< the device's call ("" none)
  } cases[] = {
      {"three uids, the second chosen",
       {dev + "?uid=11&lib=L1", dev + "?uid=12&lib=L1", dev + "?uid=13&lib=L1"}, 2, DAX_OK,
       "PlayUIDSelection(L1, [11 12 13], 1)"},
      {"index 0: from the start", {dev + "?uid=11&lib=L1", dev + "?uid=12&lib=L1"}, 0, DAX_OK,
       "PlayUIDSelection(L1, [11 12], 0)"},
      {"an index beyond the list starts at 0", {dev + "?uid=11&lib=L1", dev + "?uid=12&lib=L1"}, 5, DAX_OK,
       "PlayUIDSelection(L1, [11 12], 0)"},
      {"iAP1 entries without a library", {dev + "?fid=7", dev + "?fid=8"}, 2, DAX_OK, "PlayUIDSelection(, [7 8], 1)"},
      {"a collection alone", {"iap://wifi://phone?pid=2&lib=L1&cid=5&ctype=3&idx=5"}, 0, DAX_OK,
       "PlayMediaLibraryCollection(L1, 5, 0, 0, 3, 5)"},
      {"a container of type 0 chosen", {"iap://wifi://phone?pid=1&lib=L1&cid=9&ctype=0&cindex=4&composerCID=2&genreCID=3"},
       1, DAX_OK, "PlayMediaLibraryCollection(L1, 9, 2, 3, 0, 4)"},
      {"a container of type 2 ignores cindex", {"iap://wifi://phone?pid=1&lib=L1&cid=9&ctype=2&cindex=4"}, 1, DAX_OK,
       "PlayMediaLibraryCollection(L1, 9, 0, 0, 2, 0)"},
      {"a radio station chosen", {dev + "?uid=21&lib=L1&radio=1", dev + "?uid=22&lib=L1&radio=1"}, 2, DAX_OK,
       "PlayMediaLibraryCollection(L1, 22, 0, 0, 0, 0)"},
      {"a radio uid ends the scan", {dev + "?uid=21&lib=L1&radio=1", dev + "?uid=22&lib=L1"}, 0, DAX_OK,
       "PlayMediaLibraryCollection(L1, 21, 0, 0, 0, 0)"},
      {"a container without library", {"iap://wifi://phone?pid=4"}, 1, DAXERR_INVALID_ARG, ""},
      {"a collection before the last entry", {dev + "?cid=5&ctype=1&lib=L1", dev + "?uid=12&lib=L1"}, 0,
       DAXERR_INVALID_REQUEST, ""},
      {"a collection without type", {dev + "?cid=5&lib=L1"}, 0, DAXERR_INVALID_ARG, ""},
      {"two libraries", {dev + "?uid=11&lib=L1", dev + "?uid=12&lib=L2"}, 0, DAXERR_NOT_SUPPORTED, ""},
      {"with and without library", {dev + "?uid=11", dev + "?uid=12&lib=L1"}, 0, DAXERR_NOT_SUPPORTED, ""},
      {"nothing playable", {dev + "?name=x", dev + "?radio=1"}, 0, DAXERR_INVALID_ARG, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectorScript().Reset();
    Listing(c.paths);
    IDaxVfsTrackSelector* selector = Selector();
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(Select(selector, c.index), c.result);
    EXPECT_EQ(SelectorPlayCalls(), c.play.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.play});
    if (!c.play.empty()) {
      std::vector<std::string> calls = SelectorScript().Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "GetContainerInfo(iap://wifi://phone)"), calls.end())
          << "the folder of the entries' device";
    }
    EXPECT_EQ(selector->Release(), 0);
  }
}

TEST_F(PlaylistSelectorTest, BadListingsAreRefused) {
  IDaxVfsTrackSelector* selector = Selector();
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(Select(selector, 1), DAXERR_INVALID_ARG) << "empty metapool";
  EXPECT_EQ(selector->Select(nullptr), DAXERR_INVALID_ARG);
  Listing({"iaptrack://wifi://phone?uid=1&lib=L"}, 3, 2);
  EXPECT_EQ(Select(selector, 0), DAXERR_INVALID_ARG) << "count below the index";
  Listing({"iaptrack://wifi://phone?uid=1&lib=L"}, 1, 0);
  EXPECT_EQ(Select(selector, 0), DAXERR_INVALID_ARG) << "count 0";
  // Entry 1 could be played by itself, but the announced entry 2 is missing. The whole listing is
  // read before anything is played, so the Select fails without a play call.
  Listing({"iaptrack://wifi://phone?uid=1&lib=L"}, 1, 2);
  EXPECT_EQ(Select(selector, 0), DAXERR_NOT_FOUND) << "an entry missing";
  EXPECT_TRUE(SelectorPlayCalls().empty());
  EXPECT_EQ(selector->Release(), 0);
}

TEST_F(PlaylistSelectorTest, ASecondSelectPlaysOnlyItsOwnEntries) {
  IDaxVfsTrackSelector* selector = Selector();
  ASSERT_NE(selector, nullptr);
  Listing({"iaptrack://wifi://phone?uid=11&lib=L1", "iaptrack://wifi://phone?uid=12&lib=L1"});
  EXPECT_EQ(Select(selector, 1), DAX_OK);
  // Same selector, new device and library. Uids left from the first Select would show up in front
  // of 31, and a leftover L1 would make L3 look like a mixed listing.
  Listing({"iaptrack://usb-1?uid=31&lib=L3"});
  EXPECT_EQ(Select(selector, 1), DAX_OK);
  EXPECT_EQ(SelectorPlayCalls(), (std::vector<std::string>{"PlayUIDSelection(L1, [11 12], 0)", "PlayUIDSelection(L3, [31], 0)"}));
  EXPECT_EQ(SelectorScript().Calls()[0], "Create(wifi://phone, 9)");
  std::vector<std::string> calls = SelectorScript().Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Create(usb-1, 9)"), calls.end()) << "the second device";
  EXPECT_EQ(selector->Release(), 0);
}

TEST_F(PlaylistSelectorTest, CancelReachesTheFolderOfASelectInProgress) {
  IDaxVfsTrackSelector* selector = Selector();
  ASSERT_NE(selector, nullptr);
  void* cancelable = nullptr;
  ASSERT_EQ(selector->QueryInterface(&cancelable, IDaxVfsCancelable::iid), DAX_OK);
  LogCapture log;
  // Runs while the device is inside the play call. The join makes that call wait for Cancel on
  // another thread, so a Select that held a lock needed by Cancel would hang here.
  SelectorScript().during["PlayUIDSelection"] = [cancelable] {
    std::thread([cancelable] { static_cast<IDaxVfsCancelable*>(cancelable)->Cancel(); }).join();
  };
  Listing({"iaptrack://wifi://phone?uid=11&lib=L1"});
  EXPECT_EQ(Select(selector, 1), DAX_OK);
  EXPECT_EQ(log.Count("]->Cancel()"), 1u) << "the folder was cancelled";
  static_cast<IDaxVfsCancelable*>(cancelable)->Release();
  EXPECT_EQ(selector->Release(), 0);
}

TEST_F(PlaylistSelectorTest, EntriesOfAnotherProcessPlayThroughItsDDPFolder) {
  // The test module of the "ddp" scheme records what it gets in an option.
  // A chosen remote entry is judged by the parameters inside its address.
  IDaxOptions* options = g_class_factory.Options();
  ASSERT_NE(options, nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    uint32_t index;
    std::string calls;
  } cases[] = {
      {"identifiers",
       {"ddp://host:1234?PATH=iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone%3Fuid%3D11%26lib%3DL1",
        "ddp://host:1234?PATH=iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone%3Fuid%3D12%26lib%3DL1"},
       2,
       "Create(ddp://host:1234?PATH=iap%3A%2F%2Fwifi%3A%2F%2Fphone, 9, IDaxVfsFolder);"
       "PlayUIDSelection(L1, [11 12], 1);Release;"},
      {"a container",
       {"ddp://host:1234?PATH=iap%3A%2F%2Fwifi%3A%2F%2Fphone%3Fpid%3D1%26lib%3DL1%26cid%3D9%26ctype%3D0%26cindex%3D2"},
       1,
       "Create(ddp://host:1234?PATH=iap%3A%2F%2Fwifi%3A%2F%2Fphone, 9, IDaxVfsFolder);"
       "PlayMediaLibraryCollection(L1, 9, 0, 0, 0, 2);Release;"},
      {"a radio station",
       {"ddp://host:1234?PATH=iaptrack%3A%2F%2Fwifi%3A%2F%2Fphone%3Fuid%3D21%26lib%3DL1%26radio%3D1"},
       1,
       "Create(ddp://host:1234?PATH=iap%3A%2F%2Fwifi%3A%2F%2Fphone, 9, IDaxVfsFolder);"
       "PlayMediaLibraryCollection(L1, 21, 0, 0, 0, 0);Release;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectorScript().Reset();
    ASSERT_EQ(options->SetOption("test.ddp.calls", nullptr), DAX_OK);
    Listing(c.paths);
    IDaxVfsTrackSelector* selector = Selector();
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(Select(selector, c.index), DAX_OK);
    // Comes before the option is read, so the record is complete up to the folder's own Release.
    EXPECT_EQ(selector->Release(), 0);
    DaxString calls;
    options->GetOption("test.ddp.calls", &calls);
    EXPECT_EQ(std::string(calls.c_str()), c.calls);
    EXPECT_TRUE(SelectorScript().Calls().empty()) << "no local device was asked";
  }
  // The options belong to the global class factory and outlive this test, so the record is
  // removed.
  options->SetOption("test.ddp.calls", nullptr);
}

}  // namespace
