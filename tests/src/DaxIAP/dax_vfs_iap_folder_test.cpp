// The "iap" folder over a recording device of class "DaxIAPDevice" in the
// engine's registry: which requests its factory takes, the open it makes
// for itself, the listing's paging, the root's repeat and shuffle, the
// cancelled state and the lifecycle instance, and a task source cancelled
// while the folder is made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxVfsIAPFolder.h"
#include "IDaxVfsIAPDevice.h"
#include "allocation_counter.h"
#include "factory_declines.h"
#include "log_capture.h"
#include "recording_iap_device.h"

// Runs "iap" folders against the scripted recording device and checks both the results the folder
// returns and the order of calls the device logged. The fixture's Folder() builds a request with a
// fresh metapool and an event log, and As() reaches the folder's other interfaces. Tests set the
// script's answers, hold back a reply or hook into a call, then act on the folder and read the log
// through FolderCallsOf(). Folders have to be released before TearDown, which disconnects the
// devices by name and expects none to be alive.
extern "C" VelmoraError DaxCreateVfsIAP(void** out, DaxClassAttributes& attributes);

namespace {

using dax_iap_test::CountingWindow;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingIAPDevice;
using dax_iap_test::RecordingIAPDeviceScript;

RecordingIAPDeviceScript& FolderScript() { return RecordingIAPDeviceScript::Get(); }

/// A notification target that keeps the codes it receives.
class FolderEventLog final : public IDaxEventSink {
 public:
  // The count is kept but deletes nothing: the log is a member of the fixture and lives as long as
  // the test.
  int32_t AddRef() override { return ++m_refs; }
  int32_t Release() override { return --m_refs; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError OnEvent(IDaxUnknown*, const DaxEvent& event) override {
    // Events may arrive on another thread than the one reading them, so writing and Codes() take
    // the same mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    codes.push_back(event.code);
    return DAX_OK;
  }
  std::vector<uint32_t> Codes() {
    // The copy for the caller is made under the lock, so it can be compared later while new events
    // come in.
    std::lock_guard<std::mutex> lock(m_mutex);
    return codes;
  }
  std::vector<uint32_t> codes;

 private:
  std::atomic<int32_t> m_refs{1};
  std::mutex m_mutex;
};

/// Every call whose text starts with prefix.
std::vector<std::string> FolderCallsOf(const std::string& prefix) {
  // Keeps the order of the calls. Callers include the bracket, as in "Browse(", so that a longer
  // method name with the same beginning does not match.
  std::vector<std::string> out;
  for (const std::string& c : FolderScript().Calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

// Owns the metapool and the event log that each folder request points to. Both therefore outlast
// the folders a test makes and releases.
class VfsIAPFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(RecordingIAPDevice::Install(), DAX_OK); }
  void SetUp() override {
    FolderScript().Reset();
    ASSERT_EQ(DaxCreatePool(&pool), DAX_OK);
  }
  void TearDown() override {
    // These are the two device names the tests here use. A test with another name has to add it,
    // or its device stays registered and the check for living devices fails.
    RecordingIAPDevice::Disconnect({"phone", "wifi://phone"});
    if (pool) pool->Release();
    EXPECT_EQ(FolderScript().alive, 0);
  }

  /// A folder of url (null on failure; *err its result).
  IDaxVfsFolder* Folder(const char* url, uint32_t flags = 0, const char* params = nullptr,
                        VelmoraError* err = nullptr, IDaxTaskSource* task = nullptr) {
    // A null params leaves the folder with the parameters of its URL; a null task means the
    // creation cannot be cancelled through a task source.
    DaxClassAttributes attributes{};
    attributes.url = url;
    attributes.iid = IDaxVfsFolder::iid;
    attributes.flags = flags;
    attributes.params = params;
    attributes.io.pool = pool;
    attributes.io.events = &events;
    attributes.task_source = task;
    void* out = nullptr;
    VelmoraError result = DaxCreateVfsIAP(&out, attributes);
    if (err) *err = result;
    return static_cast<IDaxVfsFolder*>(out);
  }
  // The pointer returned is borrowed: it is valid while the caller holds the folder, and the
  // caller must not release it.
  template <class I>
  static I* As(IDaxVfsFolder* folder) {
    void* out = nullptr;
    EXPECT_EQ(folder->QueryInterface(&out, I::iid), DAX_OK);
    static_cast<I*>(out)->Release();  // the folder's own reference keeps it
    return static_cast<I*>(out);
  }

  IDaxPool* pool = nullptr;
  FolderEventLog events;
};

TEST_F(VfsIAPFolderTest, TheFactoryDeclinesOtherRequestsBeforeAllocating) {
  dax_iap_test::ExpectFactoryDeclines(
      &DaxCreateVfsIAP,
      {
          {"flag 0x200", "iap://phone?pid=0", IDaxVfsFolder::iid, 0x200, false, false},
          {"a source object", "iap://phone?pid=0", IDaxVfsFolder::iid, 0, true, false},
          {"no URL", nullptr, IDaxVfsFolder::iid, 0, false, false},
          {"no interface", "iap://phone?pid=0", nullptr, 0, false, false},
          {"a device interface", "iap://phone?pid=0", IDaxVfsIAPDevice::iid, 0, false, false},
          {"scheme in other case", "IAP://phone?pid=0", IDaxVfsFolder::iid, 0, false, true},
          {"a track", "iaptrack://phone?uid=1", IDaxVfs::iid, 0, false, true},
      });
  VelmoraError err = DAX_OK;
  // A missing device name is declined as somebody else's URL, unlike the device view, which
  // answers DAXERR_INVALID_ARG.
  EXPECT_EQ(Folder("iap://?pid=0", 0, nullptr, &err), nullptr);
  EXPECT_EQ(err, DAXERR_NOT_MINE) << "no device name";
  EXPECT_TRUE(FolderScript().Calls().empty()) << "the registry was never asked";
}

TEST_F(VfsIAPFolderTest, EachFolderOpensTheDeviceForItself) {
  // The device reports this as the container's type. It has no bit 0x200, so making the two
  // folders sends no event.
  FolderScript().container = 0x1034;
  IDaxVfsFolder* root = Folder("iap://wifi://phone?pid=0&enable_carplay=1");
  IDaxVfsFolder* album = Folder("iap://wifi://phone?pid=3", 0x4000);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(album, nullptr);
  // The folder's id is not part of the public interfaces, hence the cast to the class. Absolute
  // ids depend on the folders made earlier, so the test relies only on the second being one
  // higher.
  uint32_t root_id = static_cast<DaxVfsIAPFolder*>(As<IDaxVfsIAPUIDSelector>(root))->QueryId();
  EXPECT_EQ(static_cast<DaxVfsIAPFolder*>(As<IDaxVfsIAPUIDSelector>(album))->QueryId(), root_id + 1);
  char target[32];
  // The device logs the event target as a pointer, so the expected text is formed with the same
  // "%p".
  snprintf(target, sizeof target, "%p", static_cast<void*>(&events));
  // Each folder opens, asks for the container and then attaches its events, in that order. Create
  // appears once because the second folder finds the device registered. The options differ:
  // enable_carplay=1 gives 000100 and the flag 0x4000 gives 100000.
  EXPECT_EQ(FolderScript().Calls(),
            (std::vector<std::string>{
                "Create(wifi://phone, 0)", "OpenIAP(options=000100)",
                "GetContainerInfo(iap://wifi://phone?pid=0&enable_carplay=1)",
                "AttachEvents(iap://wifi://phone?pid=0&enable_carplay=1, " + std::to_string(root_id) + ", " + target + ")",
                "OpenIAP(options=100000)", "GetContainerInfo(iap://wifi://phone?pid=3)",
                "AttachEvents(iap://wifi://phone?pid=3, " + std::to_string(root_id + 1) + ", " + target + ")"}));
  EXPECT_EQ(root->GetType(), 0x1034u);
  EXPECT_STREQ(root->GetURL(), "iap://wifi://phone?pid=0&enable_carplay=1");
  EXPECT_TRUE(events.Codes().empty()) << "no event without bit 0x200";
  EXPECT_EQ(root->Release(), 0);
  EXPECT_EQ(album->Release(), 0);

  FolderScript().Reset();
  // With bit 0x200 in the container's type, making the folder is enough to send event 21.
  FolderScript().container = 0x200;
  IDaxVfsFolder* sending = Folder("iap://phone?pid=0");
  ASSERT_NE(sending, nullptr);
  EXPECT_EQ(events.Codes(), std::vector<uint32_t>{21});
  EXPECT_EQ(sending->Release(), 0);
}

TEST_F(VfsIAPFolderTest, ListingPagesAsTheParametersSay) {
  // The request's parameter text wins over the URL's; what it lacks comes
  // from the URL.
  IDaxVfsFolder* folder = Folder("iap://phone?pid=2&index=1&count=10&mmids=7", 0, "count=20");
  ASSERT_NE(folder, nullptr);
  // An entry left from before, to show that a listing starts from an empty pool.
  pool->AddString("stale", 0, "x");
  EXPECT_EQ(folder->CreateMetadata(), DAX_OK);
  uint32_t stale = 0;
  EXPECT_EQ(pool->Count("stale", &stale), DAX_OK);
  EXPECT_EQ(stale, 0u) << "the metapool is cleared first";
  ASSERT_EQ(FolderCallsOf("Browse(").size(), 1u);
  // rfind with position 0 tests for a beginning, so the arguments after the URL are left out of
  // the comparison.
  EXPECT_EQ(FolderCallsOf("Browse(")[0].rfind("Browse(iap://phone?pid=2&index=1&count=20&mmids=7, ", 0), 0u)
      << FolderCallsOf("Browse(")[0];

  // SetParameters replaces all three: those it lacks become empty.
  EXPECT_EQ(As<IDaxVfsParameters>(folder)->SetParameters("index=5"), DAX_OK);
  EXPECT_EQ(events.Codes(), std::vector<uint32_t>{74});
  EXPECT_EQ(folder->CreateMetadata(), DAX_OK);
  // The 32 characters end right after "index=5". The two checks below make sure that no old count
  // or mmids follows.
  EXPECT_EQ(FolderCallsOf("Browse(")[1].substr(0, 32), "Browse(iap://phone?pid=2&index=5");
  EXPECT_EQ(FolderCallsOf("Browse(")[1].find("count"), std::string::npos);
  EXPECT_EQ(FolderCallsOf("Browse(")[1].find("mmids"), std::string::npos);

  FolderScript().answers["Browse"] = DAXERR_NOT_CONNECTED;
  EXPECT_EQ(folder->CreateMetadata(), DAXERR_NOT_CONNECTED) << "the device's result";
  EXPECT_EQ(folder->Release(), 0);
}

TEST_F(VfsIAPFolderTest, RepeatAndShuffleBelongToTheRoot) {
  IDaxVfsFolder* root = Folder("iap://phone?pid=0");
  IDaxVfsFolder* playlist = Folder("iap://phone?pid=3");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(playlist, nullptr);
  FolderScript().repeat = 2;
  FolderScript().shuffle = 1;
  // Starts with a value neither answer uses, so the checks prove that the folder wrote the mode.
  uint32_t mode = 9;
  EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->GetRepeat(&mode), DAX_OK);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->GetShuffle(&mode), DAX_OK);
  EXPECT_EQ(mode, 1u);
  FolderScript().answers["SetShuffle"] = DAXERR_NOT_SUPPORTED;
  EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->SetRepeat(3), DAX_OK);
  EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->SetShuffle(1), DAXERR_NOT_SUPPORTED) << "the device's answer";
  // Taken after the root's calls, so any request the playlist passed on would raise the count.
  size_t before = FolderScript().Calls().size();
  IDaxVfsRemoteControl* other = As<IDaxVfsRemoteControl>(playlist);
  EXPECT_EQ(other->GetRepeat(&mode), 27);
  EXPECT_EQ(other->GetShuffle(&mode), 27);
  EXPECT_EQ(other->SetRepeat(1), 27);
  EXPECT_EQ(other->SetShuffle(1), 27);
  EXPECT_EQ(FolderScript().Calls().size(), before) << "the device is not asked";
  // The root's value 3 arrived and the playlist's 1 did not.
  EXPECT_EQ(FolderCallsOf("SetRepeat("), std::vector<std::string>{"SetRepeat(3)"});
  EXPECT_EQ(root->Release(), 0);
  EXPECT_EQ(playlist->Release(), 0);
}

TEST_F(VfsIAPFolderTest, SetRepeatWaitsForTheDeviceOrTheCancel) {
  IDaxVfsFolder* root = Folder("iap://phone?pid=0");
  ASSERT_NE(root, nullptr);
  IDaxVfsRemoteControl* control = As<IDaxVfsRemoteControl>(root);
  // The device logs the call but holds its answer back until Release is called on the script. The
  // entry stays in force for the second SetRepeat too.
  FolderScript().hold.insert("SetRepeat");
  // SetRepeat blocks until it is answered or cancelled, so it runs on another thread.
  std::future<VelmoraError> answered = std::async(std::launch::async, [&] { return control->SetRepeat(1); });
  ASSERT_TRUE(FolderScript().WaitFor("SetRepeat("));
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  // The return value counts the held answers let go, here the single waiting one. Its code becomes
  // the result of SetRepeat.
  EXPECT_EQ(FolderScript().Release("SetRepeat", DAXERR_INVALID_REQUEST), 1);
  EXPECT_EQ(answered.get(), DAXERR_INVALID_REQUEST);

  std::future<VelmoraError> cancelled = std::async(std::launch::async, [&] { return control->SetRepeat(2); });
  // Waits for the text with its argument, since "SetRepeat(" alone would match the first call,
  // already in the log, and let the Cancel come too early.
  ASSERT_TRUE(FolderScript().WaitFor("SetRepeat(2)"));
  EXPECT_EQ(root->Cancel(), DAX_OK);
  // The Cancel itself ends the wait (the device never answers it); the
  // bound is one only a wait the Cancel missed reaches on a loaded machine.
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), DAXERR_CANCELLED);
  // The device still held the request after the wait had ended, so the count is 1. The folder must
  // cope with an answer nobody waits for any more.
  EXPECT_EQ(FolderScript().Release("SetRepeat", DAX_OK), 1) << "a late answer goes nowhere";
  EXPECT_EQ(root->Release(), 0);
}

TEST_F(VfsIAPFolderTest, ACancelledFolderRefusesUntilEnabled) {
  IDaxVfsFolder* root = Folder("iap://phone?pid=0");
  ASSERT_NE(root, nullptr);
  const uint64_t uids[] = {11, 12};  // read as big-endian by the device: 11 << 56, 12 << 56
  VelmoraIAPUIDList list = {2, uids};
  VelmoraTrackSelection selection{};
  // Any index does here: what matters is whether Select is refused or carried out.
  selection.index = 2;
  uint32_t mode = 0;
  // Runs the same requests in both states, with the expected result as parameter, so the refused
  // and the enabled folder are compared on equal terms.
  auto requests = [&](VelmoraError refused) {
    EXPECT_EQ(As<IDaxVfsTrackSelector>(root)->Select(&selection), refused);
    EXPECT_EQ(root->CreateMetadata(), refused);
    EXPECT_EQ(As<IDaxVfsIAPUIDSelector>(root)->PlayUIDSelection("L1", &list, 1), refused);
    EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->SetRepeat(1), refused);
    EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->SetShuffle(1), refused);
    EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->GetRepeat(&mode), refused);
    EXPECT_EQ(As<IDaxVfsRemoteControl>(root)->GetShuffle(&mode), refused);
    // These two are never refused.
    EXPECT_EQ(As<IDaxVfsIAPUIDSelector>(root)->PlayMediaLibraryCollection("L1", 5, 0, 0, 3, 1), DAX_OK);
    EXPECT_EQ(As<IDaxVfsParameters>(root)->SetParameters("index=1"), DAX_OK);
  };
  EXPECT_EQ(root->Cancel(), DAX_OK);
  // Counted after the Cancel, so calls the Cancel itself may cause are not included.
  size_t before = FolderScript().Calls().size();
  requests(DAXERR_CANCELLED);
  EXPECT_EQ(FolderScript().Calls().size(), before + 1) << "only the collection reached the device";
  EXPECT_EQ(root->Enable(), DAX_OK);
  requests(DAX_OK);
  // One entry although the request was made twice: the refused one did not reach the device. The
  // uids are the bytes of 11 and 12 read in the opposite order, so 11 becomes 11 * 2^56 =
  // 792633534417207296.
  EXPECT_EQ(FolderCallsOf("PlayUIDSelection("), std::vector<std::string>{"PlayUIDSelection(L1, [792633534417207296 864691128455135232], 1)"});
  EXPECT_EQ(root->Release(), 0);
}

TEST_F(VfsIAPFolderTest, TheLifecycleInstancesCancelDisconnects) {
  // The flag 0x4000 makes this folder the lifecycle instance, whose Cancel also takes the device
  // out of the registry.
  IDaxVfsFolder* folder = Folder("iap://phone?pid=0", 0x4000);
  ASSERT_NE(folder, nullptr);
  LogCapture log;
  // Empties the log of the calls made while creating, so that index 0 below is the first call the
  // Cancel causes.
  FolderScript().Reset();
  EXPECT_EQ(folder->Cancel(), DAX_OK);
  EXPECT_EQ(log.Count("called on lifecycle instance! Device will be disconnected"), 1u);
  std::vector<std::string> calls = FolderScript().Calls();
  // The order is the point: events are detached and the session closed while the device still
  // exists, and only then is it deleted.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].substr(0, 13), "DetachEvents(");
  EXPECT_EQ(calls[1], "CloseIAP(options=000000)");
  EXPECT_EQ(calls[2], "Delete()");
  void* found = nullptr;
  EXPECT_EQ(g_class_factory.Devices().Find(&found, "phone", "DaxIAPDevice", IDaxIAPDevice::iid), DAXERR_NOT_FOUND);
  // Enable lifts the cancelled state but does not bring the device back. The requests below
  // therefore report DAXERR_NOT_AVAILABLE and no longer DAXERR_CANCELLED.
  EXPECT_EQ(folder->Enable(), DAX_OK);
  uint32_t mode = 0;
  EXPECT_EQ(As<IDaxVfsRemoteControl>(folder)->GetRepeat(&mode), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(folder->CreateMetadata(), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(folder->Close(), DAXERR_NOT_AVAILABLE);
  void* device = nullptr;
  EXPECT_EQ(folder->GetSource(&device, IDaxIAPDevice::iid), DAXERR_NOT_AVAILABLE);
  EXPECT_EQ(folder->Release(), 0);
}

TEST_F(VfsIAPFolderTest, ATaskCancelledWhileCreatingDetachesTheEvents) {
  IDaxTaskSource* task = nullptr;
  ASSERT_EQ(DaxCreateTaskSource(&task), DAX_OK);
  // The hook runs inside the device's AttachEvents, so the cancel falls in the middle of the
  // creation, after the open. The code 61 given here is what the factory must return.
  FolderScript().during["AttachEvents"] = [task] { DaxCancelTaskSource(task, 61); };
  VelmoraError err = DAX_OK;
  EXPECT_EQ(Folder("iap://phone?pid=0", 0, nullptr, &err, task), nullptr);
  EXPECT_EQ(err, 61);
  // What the creation had already done is undone: one detach for the attach and one close for the
  // open.
  EXPECT_EQ(FolderCallsOf("DetachEvents(").size(), 1u);
  EXPECT_EQ(FolderCallsOf("CloseIAP(").size(), 1u) << "the folder's session ends with it";
  // A task cancelled before: Create stops at the attach.
  FolderScript().Reset();
  // The source stays cancelled, so a second request with it fails with the same code, and this
  // time before the device is opened.
  EXPECT_EQ(Folder("iap://phone?pid=0", 0, nullptr, &err, task), nullptr);
  EXPECT_EQ(err, 61);
  EXPECT_TRUE(FolderCallsOf("OpenIAP(").empty());
  task->Release();
}

}  // namespace
