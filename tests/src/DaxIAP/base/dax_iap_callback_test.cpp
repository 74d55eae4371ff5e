// The feature callback holders: what each of the family's methods hands to
// its executor, registration, the activity rules and allocation failures.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "dax_iap_test_client.h"
#include "log_capture.h"

namespace {

using dax_iap_test::HolderSet;
using dax_iap_test::LogCapture;
using dax_iap_test::RecordingClient;
using dax_iap_test::TestControl;

// Tests the CallbackHolder family, which turns a call on a feature interface into a bound call and
// passes it to an executor that runs it on the registered client. HoldingExecutor stores the
// calls, so a test can see what they keep alive before they run; DaxIAPInPlaceExecutor has
// delivered by the time the dispatch returns. RecordingClient notes what arrives as text. Holders
// need Create for their executor and SetCallbackInterface for their client, and they do not keep
// that client alive. The later tests cover registration, repeated activities, shutdown and failing
// allocations.
const DaxLogEx::Description kTestLog = {"Velmora/iAP/test/holder", "HolderTest", 0};
// Defined after kTestLog because it is built from it; namespace-scope objects with dynamic
// initialization in one file are initialized in order of definition.
const DaxLogEx::Logger s_log(kTestLog);

/// Keeps what the holders hand over, to look at it before running it.
class HoldingExecutor : public IDaxIAPExecutor {
 public:
  // The entry owns its clone through a plain pointer without a destructor, so RunAll has to delete
  // it. Copying an entry and running both copies would delete the clone twice.
  struct Entry {
    std::string name;
    uint8_t wait;
    DaxIAPCallable* clone;
  };
  // Calls still queued are run, not dropped, so whatever they refer to must outlive the executor.
  ~HoldingExecutor() override { RunAll(); }
  // Stores a clone and leaves the caller's object alone. A null call still makes an entry, with a
  // null clone that RunAll skips. The wait flag is just recorded: even a call that asks to wait
  // returns at once without having run.
  VelmoraError Execute(const char* name, DaxIAPCallable** call, uint8_t wait) override {
    DaxIAPCallable* clone = call && *call ? (*call)->Clone() : nullptr;
    entries.push_back({name, wait, clone});
    return DAX_OK;
  }
  // Deleting the clone right after its call gives back the references it held, which the count
  // checks rely on. The calls must not lead back into Execute, since a push_back could invalidate
  // this loop.
  void RunAll() {
    for (Entry& e : entries) {
      if (e.clone) e.clone->Invoke();
      delete e.clone;
    }
    // Without this the destructor would invoke and delete the same clones again.
    entries.clear();
  }
  std::vector<Entry> entries;
};

/// A blob that counts its references.
class CountingBlob : public IDaxBlob {
 public:
  int32_t AddRef() override { return ++refs; }
  // Reaching 0 deletes nothing, because the blob lives as a member of Arguments; a surplus Release
  // shows up as a wrong count instead of a crash.
  int32_t Release() override { return --refs; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError SetData(const void*, uint32_t) override { return DAX_OK; }
  const void* GetData() const override { return nullptr; }
  uint32_t GetSize() const override { return 0; }
  void Swap(DaxArray<uint8_t>&) override {}
  // Starts at 1 for the owner's own reference, so a queued call that holds the blob makes it 2.
  int32_t refs = 1;
};

/// What one dispatch of the family takes and what the client should see.
struct Arguments {
  TestControl record;
  // 0x1234 appears as 4660 in the expected text.
  VelmoraIAPEAPSessionActivity activity = {1, 0x1234, 3, 0};
  CountingBlob blob;
  VelmoraIAPOptionalU32 duration = {1, 215000};
  VelmoraIAPCollectionListingRequest request = {};
  // A made-up address that nothing may dereference. It stands for the caller's list and is
  // compared as a pointer value.
  IDaxIAPMediaItemList* list = reinterpret_cast<IDaxIAPMediaItemList*>(0x1000);
  // The client writes through a pointer to this, so it must stay in place until the queued call
  // has run.
  uint64_t total = 0;
  // The client prints the address its shared reference points to, which for a record is the
  // address of the TestControl itself.
  std::string RecordPtr() { return RecordingClient::Ptr(static_cast<const void*>(&record)); }
};

// Says what a queued call has to hold on to until it runs, and so which extra check the family
// test makes. KEEPS_VALUES and KEEPS_NULL_BLOB need none beyond the recorded text and the final
// counts.
enum Kept { KEEPS_RECORD, KEEPS_ACTIVITY_COPY, KEEPS_BLOB, KEEPS_NULL_BLOB, KEEPS_REQUEST_COPY, KEEPS_VALUES };

struct FamilyCase {
  const char* name;
  // Whether the executor is told to wait. It is 1 for the two media library getters that fill in a
  // caller's list, and 0 for the others.
  uint8_t wait;
  Kept kept;
  // Makes the one call under test, on the holder that belongs to the interface.
  std::function<VelmoraError(HolderSet&, Arguments&)> dispatch;
  // A function, not a fixed string, because several texts contain addresses that exist only once
  // the Arguments do.
  std::function<std::string(Arguments&)> expected;
};

// Gives the same TestControl out as a reference to whichever record type a method takes, so one
// StrongCount check serves all record rows. The reference is a temporary in most rows and is gone
// by the time the count is read.
template <class R>
DaxSharedRef<R> RecordRef(Arguments& a) {
  return a.record.Ref<R>();
}

// The family, in slot order per interface.
std::vector<FamilyCase> Family() {
  // The rows capture this helper by value, since it is a local that ends when Family returns while
  // the rows live on.
  auto rec = [](Arguments& a, const char* method) { return std::string(method) + "(" + a.RecordPtr() + ")"; };
  return {
      {"IDaxIAPAppDiscovery::OnAppDiscoveryUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.app_discovery.OnAppDiscoveryUpdate(RecordRef<VelmoraIAPAppDiscoveryUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnAppDiscoveryUpdate"); }},
      {"IDaxIAPAppDiscovery::OnAppDiscoveryAppIcon", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.app_discovery.OnAppDiscoveryAppIcon(RecordRef<VelmoraIAPAppDiscoveryAppIcon>(a)); },
       [rec](Arguments& a) { return rec(a, "OnAppDiscoveryAppIcon"); }},
      {"IDaxIAPAssistiveTouch::OnAssistiveTouchInformation", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.assistive_touch.OnAssistiveTouchInformation(1); },
       [](Arguments&) { return std::string("OnAssistiveTouchInformation(1)"); }},
      {"IDaxIAPBluetoothPairing::StartBluetoothPairing", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.bluetooth_pairing.StartBluetoothPairing(7, RecordRef<VelmoraIAPBluetoothPairingData>(a)); },
       [](Arguments& a) { return "StartBluetoothPairing(7," + a.RecordPtr() + ")"; }},
      {"IDaxIAPBluetoothPairing::StopBluetoothPairing", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.bluetooth_pairing.StopBluetoothPairing(7, 1, 0, 1); },
       [](Arguments&) { return std::string("StopBluetoothPairing(7,1,0,1)"); }},
      {"IDaxIAPBluetoothUpdates::OnBluetoothUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.bluetooth_updates.OnBluetoothUpdate(RecordRef<VelmoraIAPBluetoothComponentStatus>(a)); },
       [rec](Arguments& a) { return rec(a, "OnBluetoothUpdate"); }},
      {"IDaxIAPBluetoothUpdates::OnInitialBluetoothComponentInformationRequest", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.bluetooth_updates.OnInitialBluetoothComponentInformationRequest(); },
       [](Arguments&) { return std::string("OnInitialBluetoothComponentInformationRequest()"); }},
      {"IDaxIAPCommunications::OnCallStateUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.communications.OnCallStateUpdate(RecordRef<VelmoraIAPCallStateUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnCallStateUpdate"); }},
      {"IDaxIAPCommunications::OnCommunicationsUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.communications.OnCommunicationsUpdate(RecordRef<VelmoraIAPCommunicationsUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnCommunicationsUpdate"); }},
      {"IDaxIAPCommunications::OnListUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.communications.OnListUpdate(RecordRef<VelmoraIAPListUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnListUpdate"); }},
      {"IDaxIAPDestinationInfo::OnDestinationInformation", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.destination_info.OnDestinationInformation(RecordRef<VelmoraIAPDestinationInformation>(a)); },
       [rec](Arguments& a) { return rec(a, "OnDestinationInformation"); }},
      {"IDaxIAPEAPAnnounce::OnEAPSessionActivity", 0, KEEPS_ACTIVITY_COPY,
       [](HolderSet& h, Arguments& a) { return h.eap_announce.OnEAPSessionActivity(&a.activity, 5); },
       [](Arguments&) { return std::string("OnEAPSessionActivity(1,4660,3,0,5)"); }},
      {"IDaxIAPLocationInfo::OnLocationInfoActivity", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.location_info.OnLocationInfoActivity(1, 0x43); },
       [](Arguments&) { return std::string("OnLocationInfoActivity(1,67)"); }},
      {"IDaxIAPLocationInfo::OnGPRMCDataStatusValuesNotification", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.location_info.OnGPRMCDataStatusValuesNotification(0x0E); },
       [](Arguments&) { return std::string("OnGPRMCDataStatusValuesNotification(14)"); }},
      {"IDaxIAPMediaLibraryAccess::OnOnMediaLibraryInformation", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) {
         // This method takes a pointer to the shared reference. The local goes out of scope as the
         // lambda returns, so the queued call must have taken a reference of its own; a stored
         // pointer would dangle.
         DaxSharedRef<VelmoraIAPMediaLibraryInformation> r = RecordRef<VelmoraIAPMediaLibraryInformation>(a);
         return h.media_library.OnOnMediaLibraryInformation(&r);
       },
       [rec](Arguments& a) { return rec(a, "OnOnMediaLibraryInformation"); }},
      {"IDaxIAPMediaLibraryAccess::OnOnMediaLibraryUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) {
         DaxSharedRef<MediaLibraryUpdateInfo> r = RecordRef<MediaLibraryUpdateInfo>(a);
         return h.media_library.OnOnMediaLibraryUpdate(&r);
       },
       [rec](Arguments& a) { return rec(a, "OnOnMediaLibraryUpdate"); }},
      {"IDaxIAPMediaLibraryAccess::OnGetMediaItem", 1, KEEPS_VALUES,
       [](HolderSet& h, Arguments& a) { return h.media_library.OnGetMediaItem(0xABCDEF, a.list); },
       [](Arguments& a) { return "OnGetMediaItem(11259375," + RecordingClient::Ptr(a.list) + ")"; }},
      {"IDaxIAPMediaLibraryAccess::OnGetCollectionListing", 1, KEEPS_REQUEST_COPY,
       [](HolderSet& h, Arguments& a) {
         // Filled in just before the dispatch. The request has to be copied into the bound call,
         // while the list and the total are passed as the caller's own pointers.
         a.request.Kind = 6;
         a.request.StartIndex = 20;
         return h.media_library.OnGetCollectionListing(a.request, a.list, &a.total);
       },
       [](Arguments& a) {
         // Expects the address of the total, not its value, which shows that the client was given
         // the caller's variable.
         return "OnGetCollectionListing(6,20," + RecordingClient::Ptr(a.list) + "," + RecordingClient::Ptr(&a.total) + ")";
       }},
      {"IDaxIAPMediaLibraryAccess::OnOnArtwork", 0, KEEPS_BLOB,
       [](HolderSet& h, Arguments& a) { return h.media_library.OnOnArtwork(77, &a.blob, &a.duration); },
       [](Arguments& a) { return "OnOnArtwork(77," + RecordingClient::Ptr(static_cast<IDaxBlob*>(&a.blob)) + ",1:215000)"; }},
      {"IDaxIAPMediaLibraryAccess::OnOnArtwork", 0, KEEPS_NULL_BLOB,
       [](HolderSet& h, Arguments& a) { return h.media_library.OnOnArtwork(78, nullptr, &a.duration); },
       [](Arguments&) { return "OnOnArtwork(78," + RecordingClient::Ptr(nullptr) + ",1:215000)"; }},
      {"IDaxIAPMediaLibraryAccess::OnOnStatus", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.media_library.OnOnStatus(3); },
       [](Arguments&) { return std::string("OnOnStatus(3)"); }},
      {"IDaxIAPMediaLibraryAccess::OnStopWatching", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.media_library.OnStopWatching(0xFFFFFFFE); },
       [](Arguments&) { return std::string("OnStopWatching(4294967294)"); }},
      {"IDaxIAPOOBBTPairing::OnOOBBTPairingActivity", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.oob_pairing.OnOOBBTPairingActivity(1); },
       [](Arguments&) { return std::string("OnOOBBTPairingActivity(1)"); }},
      {"IDaxIAPOOBBTPairing::OnOOBBTPairingLinkKeyInformation", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.oob_pairing.OnOOBBTPairingLinkKeyInformation(RecordRef<VelmoraIAPOOBBTPairingLinkKeyInformation>(a)); },
       [rec](Arguments& a) { return rec(a, "OnOOBBTPairingLinkKeyInformation"); }},
      {"IDaxIAPPowerUpdates::OnPowerUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.power_updates.OnPowerUpdate(RecordRef<VelmoraIAPPowerUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnPowerUpdate"); }},
      {"IDaxIAPRouteGuidance::OnRouteGuidanceUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.route_guidance.OnRouteGuidanceUpdate(RecordRef<VelmoraIAPRouteGuidanceUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnRouteGuidanceUpdate"); }},
      {"IDaxIAPRouteGuidance::OnRouteGuidanceManeuverUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.route_guidance.OnRouteGuidanceManeuverUpdate(RecordRef<VelmoraIAPRouteGuidanceManeuverInformation>(a)); },
       [rec](Arguments& a) { return rec(a, "OnRouteGuidanceManeuverUpdate"); }},
      {"IDaxIAPRouteGuidance::OnLaneGuidanceInfoUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.route_guidance.OnLaneGuidanceInfoUpdate(RecordRef<VelmoraIAPLaneGuidanceInformation>(a)); },
       [rec](Arguments& a) { return rec(a, "OnLaneGuidanceInfoUpdate"); }},
      {"IDaxIAPVehicleStatus::OnVehicleActivity", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.vehicle_status.OnVehicleActivity(1, RecordRef<VelmoraIAPVehicleStatus>(a)); },
       [](Arguments& a) { return "OnVehicleActivity(1," + a.RecordPtr() + ")"; }},
      {"IDaxIAPVoiceOver::OnVoiceOverUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.voice_over.OnVoiceOverUpdate(RecordRef<VelmoraIAPVoiceOverUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnVoiceOverUpdate"); }},
      {"IDaxIAPVoiceOver::OnVoiceOverCursorUpdate", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.voice_over.OnVoiceOverCursorUpdate(RecordRef<VelmoraIAPVoiceOverCursorUpdate>(a)); },
       [rec](Arguments& a) { return rec(a, "OnVoiceOverCursorUpdate"); }},
      {"IDaxIAPWiFiInfoSharing::OnWifiInformation", 0, KEEPS_RECORD,
       [](HolderSet& h, Arguments& a) { return h.wifi_sharing.OnWifiInformation(RecordRef<VelmoraIAPWiFiInformation>(a)); },
       [rec](Arguments& a) { return rec(a, "OnWifiInformation"); }},
      {"IDaxIAPWiFiInfoSharing::OnRequestAccessoryWiFiConfig", 0, KEEPS_VALUES,
       [](HolderSet& h, Arguments&) { return h.wifi_sharing.OnRequestAccessoryWiFiConfig(); },
       [](Arguments&) { return std::string("OnRequestAccessoryWiFiConfig()"); }},
  };
}

TEST(CallbackHolderFamilyTest, EveryMethodHandsItsBoundCallToTheExecutor) {
  for (const FamilyCase& c : Family()) {
    SCOPED_TRACE(c.name);
    // Declared before the executor and therefore destroyed after it: if an assertion ends the test
    // early, the executor's destructor still runs queued calls that refer to these arguments.
    Arguments args;
    HoldingExecutor executor;
    HolderSet holders(s_log);
    holders.CreateAll(&executor);
    DaxSharedRef<RecordingClient> client;
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
    // One client implements the whole family, so a call delivered through the wrong interface
    // would still be noticed by its recorded text.
    holders.RegisterAll(client);

    ASSERT_EQ(c.dispatch(holders, args), DAX_OK);
    // Must stop the test on failure, since the next lines read entry 0.
    ASSERT_EQ(executor.entries.size(), 1u);
    EXPECT_EQ(executor.entries[0].name, c.name);
    EXPECT_EQ(executor.entries[0].wait, c.wait);
    EXPECT_EQ(client->CallCount(), 0u) << "nothing runs before the executor runs it";
    // These checks have to come before RunAll, while the queued call still holds its references or
    // copies.
    switch (c.kept) {
      case KEEPS_RECORD:
        // One count belongs to the record itself and one to the clone. A count of 1 would mean the
        // call kept a bare pointer, and 3 that the dispatch left a reference behind.
        EXPECT_EQ(args.record.StrongCount(), 2) << "the queued call holds one more reference";
        break;
      case KEEPS_ACTIVITY_COPY:
        // The recorded text must still show 1, 4660, 3, 0. If the call had kept the pointer
        // instead of the values, it would show 2, 9, 9, 9.
        args.activity = {2, 9, 9, 9};  // the source changes (or goes) before the call runs
        break;
      case KEEPS_BLOB:
        // The owner's reference plus one for the clone; any other references taken during the
        // dispatch must already be released.
        EXPECT_EQ(args.blob.refs, 2) << "the blob is held once while queued";
        break;
      case KEEPS_REQUEST_COPY:
      case KEEPS_NULL_BLOB:
      case KEEPS_VALUES:
        break;
    }
    std::string expected = c.expected(args);
    if (c.kept == KEEPS_ACTIVITY_COPY) expected = "OnEAPSessionActivity(1,4660,3,0,5)";
    // Runs the call on the client and destroys it, so the counts below must be back to their
    // starting values.
    executor.RunAll();
    ASSERT_EQ(client->Calls().size(), 1u);
    EXPECT_EQ(client->Calls()[0], expected);
    EXPECT_EQ(args.record.StrongCount(), 1) << "back after the call object went";
    // Checked for every row: where no blob was passed, or a null one, the count must not have
    // moved at all.
    EXPECT_EQ(args.blob.refs, 1) << "AddRef and Release exactly once";
    if (c.kept == KEEPS_REQUEST_COPY) {
      // The client modifies the request it receives, so an unchanged Kind proves that it worked on
      // the call's copy.
      EXPECT_EQ(args.request.Kind, 6u) << "the client changed only its own copy";
      EXPECT_EQ(args.total, 42u) << "the total pointer reaches the caller's variable";
    }

    // No client registered: 0, nothing queued.
    HolderSet empty(s_log);
    // The same executor can be used again because RunAll emptied its list, so an entry found below
    // would come from this dispatch.
    empty.CreateAll(&executor);
    Arguments other;
    EXPECT_EQ(c.dispatch(empty, other), DAX_OK);
    EXPECT_TRUE(executor.entries.empty());
    // The dispatch must not keep a reference when there is nobody to deliver to.
    EXPECT_EQ(other.record.StrongCount(), 1);
    holders.ClearAll();
  }
}

// Each row brings a holder into one prior state, offers a client and then dispatches once to see
// who receives it. A registration blocks a second one until it is cleared or overridden by force,
// even if its client is gone or was null; offering a null client is accepted over a live one
// without force.
TEST(CallbackHolderRegistrationTest, StoreRefuseForceAndVanish) {
  // What is registered before the call under test. VANISHED is a client destroyed while
  // registered, NULL_CLIENT an explicitly registered empty reference; both still count as a
  // registration, unlike NONE.
  enum Prior { NONE, LIVE, VANISHED, NULL_CLIENT };
  struct Case {
    const char* name;
    Prior prior;
    // Calls ClearCallback between the prior state and the offer, which makes room for a new client
    // without force.
    bool clear_first;
    bool new_is_null;
    uint8_t force;
    VelmoraError result;
    // Expected IsSet: a registration exists, whether or not its client is still there.
    bool set_after;
    // Expected HasCallback: the registered client can still be reached. A vanished or null client
    // gives true for set_after and false here.
    bool has_after;
    bool refusal_logged;
    const char* delivered_to;  // "new", "old" or "none" after a dispatch
  };
  const Case kCases[] = {
      {"empty holder takes a live client", NONE, false, false, 0, DAX_OK, true, true, false, "new"},
      {"live client refuses a second", LIVE, false, false, 0, DAXERR_NOT_AVAILABLE, true, true, true, "old"},
      {"force replaces a live client", LIVE, false, false, 1, DAX_OK, true, true, false, "new"},
      {"vanished client still refuses", VANISHED, false, false, 0, DAXERR_NOT_AVAILABLE, true, false, true, "none"},
      {"vanished, cleared, then stored", VANISHED, true, false, 0, DAX_OK, true, true, false, "new"},
      {"null client is always stored", LIVE, false, true, 0, DAX_OK, true, false, false, "none"},
      {"registered null refuses a live client", NULL_CLIENT, false, false, 0, DAXERR_NOT_AVAILABLE, true, false, true, "none"},
      {"cleared holder is empty again", LIVE, true, false, 0, DAX_OK, true, true, false, "new"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DaxIAPInPlaceExecutor executor;
    CallbackHolder<IDaxIAPPowerUpdates> holder("IAPPowerUpdates", &executor, s_log);
    ASSERT_EQ(holder.Create(&executor), DAX_OK);
    EXPECT_FALSE(holder.IsSet());
    DaxSharedRef<RecordingClient> old_client, new_client;
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&old_client), DAX_OK);
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&new_client), DAX_OK);
    // Kept for the address in the log line and for the call count. In the VANISHED rows it dangles
    // after the reset below, so it may be used only where the prior client is LIVE.
    RecordingClient* old_raw = old_client.get();
    if (c.prior == LIVE || c.prior == VANISHED) {
      ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPPowerUpdates>(old_client), 0), DAX_OK);
    } else if (c.prior == NULL_CLIENT) {
      ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPPowerUpdates>(), 0), DAX_OK);
    }
    if (c.prior == VANISHED) {
      // This was the last strong reference, so the client is destroyed here; HasCallback turning
      // false shows that the holder did not keep it alive.
      old_client.reset();  // its owner lets it go without clearing
      EXPECT_FALSE(holder.HasCallback());
    }
    if (c.clear_first) holder.ClearCallback();
    // Drops lines written while the prior state was set up, so that the count below belongs to the
    // offer alone.
    log.Clear();
    DaxSharedRef<IDaxIAPPowerUpdates> offered =
        c.new_is_null ? DaxSharedRef<IDaxIAPPowerUpdates>() : DaxSharedRef<IDaxIAPPowerUpdates>(new_client);
    EXPECT_EQ(holder.SetCallbackInterface(offered, c.force), c.result);
    EXPECT_EQ(holder.IsSet(), c.set_after);
    EXPECT_EQ(holder.HasCallback(), c.has_after);
    std::vector<LogCapture::Line> refused = log.Matching("previous callback instance (0x");
    EXPECT_EQ(refused.size(), c.refusal_logged ? 1u : 0u);
    // Guards the access to the first line: the count check above does not stop the test when the
    // line is missing.
    if (c.refusal_logged && !refused.empty()) {
      EXPECT_EQ(refused[0].level, DaxLogEx::LEVEL_ERROR);
      EXPECT_NE(refused[0].text.find("[0x"), std::string::npos);
      EXPECT_NE(refused[0].text.find("CallbackHolder<IAPPowerUpdates>::SetCallbackInterface"), std::string::npos);
      EXPECT_NE(refused[0].text.find("was not yet cleared!"), std::string::npos);
      // The cast matters: with several base interfaces, the address of the IDaxIAPPowerUpdates
      // part can differ from that of the whole client, and the log shows the interface pointer.
      std::string live = c.prior == LIVE ? RecordingClient::Ptr(static_cast<IDaxIAPPowerUpdates*>(old_raw)) : "0";
      if (c.prior == LIVE) {
        EXPECT_NE(refused[0].text.find("(" + live + ")"), std::string::npos) << refused[0].text;
      } else {
        // A vanished and a null client look the same to the holder, and both are logged as a zero
        // address.
        EXPECT_NE(refused[0].text.find("(0x0)"), std::string::npos) << refused[0].text;
      }
    }
    TestControl record;
    // Returns DAX_OK in every row, delivered or not, so the call counts have to tell who received
    // it.
    EXPECT_EQ(holder.OnPowerUpdate(record.Ref<VelmoraIAPPowerUpdate>()), DAX_OK);
    size_t to_new = new_client->CallCount();
    // The old client is asked only where it is still alive; in the VANISHED rows the pointer
    // refers to a destroyed object.
    size_t to_old = c.prior == LIVE ? old_raw->CallCount() : 0;
    EXPECT_EQ(to_new, std::string(c.delivered_to) == "new" ? 1u : 0u);
    EXPECT_EQ(to_old, std::string(c.delivered_to) == "old" ? 1u : 0u);
    // Set but without a reachable client is worth one log line per dispatch. This includes the row
    // in which a null client was registered.
    if (std::string(c.delivered_to) == "none" && c.set_after) {
      EXPECT_EQ(log.Count("CallbackHolder<IAPPowerUpdates>::ShallTrigger: callback instance vanished."), 1u);
    }
    holder.ClearCallback();
    EXPECT_FALSE(holder.IsSet());
  }
}

// An empty holder is nothing to report, unlike one whose client vanished. The search text matches
// any line that carries this holder's name, so Create must be silent too.
TEST(CallbackHolderRegistrationTest, ClearOfAnEmptyHolderLogsNothing) {
  LogCapture log;
  DaxIAPInPlaceExecutor executor;
  CallbackHolder<IDaxIAPVoiceOver> holder("IAPVoiceOver", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  holder.ClearCallback();
  EXPECT_EQ(log.Count("CallbackHolder<IAPVoiceOver>"), 0u);
  EXPECT_FALSE(holder.IsSet());
}

// Activity sequences: calls in, deliveries out.
TEST(CallbackHolderActivityTest, DeliveryRulesAsSequences) {
  // A step makes one call and ignores its result: swallowed calls also answer DAX_OK, so only the
  // count at the client shows the difference.
  typedef std::function<void(HolderSet&, TestControl&)> Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t delivered;
  };
  // The mask is varied to show that it plays no part in recognising a repeat.
  auto loc = [](int32_t a, uint32_t m) -> Step { return [a, m](HolderSet& h, TestControl&) { h.location_info.OnLocationInfoActivity(a, m); }; };
  Step gprmc = [](HolderSet& h, TestControl&) { h.location_info.OnGPRMCDataStatusValuesNotification(1); };
  auto vehicle = [](int32_t a) -> Step {
    return [a](HolderSet& h, TestControl& r) { h.vehicle_status.OnVehicleActivity(a, r.Ref<VelmoraIAPVehicleStatus>()); };
  };
  // Empty references will do here and below, because the rules look at the activity and not at the
  // record.
  Step bt_start = [](HolderSet& h, TestControl&) { h.bluetooth_pairing.StartBluetoothPairing(1, DaxSharedRef<VelmoraIAPBluetoothPairingData>()); };
  Step oob_start = [](HolderSet& h, TestControl&) { h.oob_pairing.OnOOBBTPairingActivity(1); };
  Step oob_key = [](HolderSet& h, TestControl&) { h.oob_pairing.OnOOBBTPairingLinkKeyInformation(DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>()); };
  Step bt_update = [](HolderSet& h, TestControl&) { h.bluetooth_updates.OnBluetoothUpdate(DaxSharedRef<VelmoraIAPBluetoothComponentStatus>()); };

  // A start or stop that repeats the last activity is swallowed. A GPRMC status or a link key
  // counts as an activity of its own, so start, GPRMC, start gives 3 deliveries while start, start
  // gives 1. Bluetooth updates have no such rule and both arrive.
  const std::vector<Case> kCases = {
      {"location start(1,0x03), start(1,0x43)", {loc(1, 0x03), loc(1, 0x43)}, 1},
      {"location start, GPRMC, start", {loc(1, 0x03), gprmc, loc(1, 0x03)}, 3},
      {"stop before any start, then a second stop", {loc(0, 0), loc(0, 0)}, 1},
      {"vehicle start, start with more items", {vehicle(1), vehicle(1)}, 1},
      {"Bluetooth pairing start twice", {bt_start, bt_start}, 1},
      {"OOB start, link key, start", {oob_start, oob_key, oob_start}, 3},
      {"Bluetooth updates twice", {bt_update, bt_update}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Runs the calls during the dispatch, so the client's count is final when the loop over the
    // steps ends.
    DaxIAPInPlaceExecutor executor;
    HolderSet holders(s_log);
    holders.CreateAll(&executor);
    DaxSharedRef<RecordingClient> client;
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
    holders.RegisterAll(client);
    TestControl record;
    for (const Step& s : c.steps) s(holders, record);
    EXPECT_EQ(client->CallCount(), c.delivered);
    holders.ClearAll();
  }
}

// The memory of the last activity belongs to one registration. After a clear and a new
// registration, a start that would have been a repeat is news to the client.
TEST(CallbackHolderActivityTest, ReRegistrationDeliversTheRepeatOnceMore) {
  DaxIAPInPlaceExecutor executor;
  CallbackHolder<IDaxIAPVehicleStatus> holder("IAPVehicleStatus", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPVehicleStatus>(client), 0), DAX_OK);
  holder.OnVehicleActivity(1, DaxSharedRef<VelmoraIAPVehicleStatus>());
  // Swallowed as a repeat, which leaves the count at 1.
  holder.OnVehicleActivity(1, DaxSharedRef<VelmoraIAPVehicleStatus>());
  EXPECT_EQ(client->CallCount(), 1u);
  holder.ClearCallback();
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPVehicleStatus>(client), 0), DAX_OK);
  // Delivered although the activity is the same as before the clear. The line after it is a repeat
  // again, so the total stops at 2 and not 3.
  holder.OnVehicleActivity(1, DaxSharedRef<VelmoraIAPVehicleStatus>());
  holder.OnVehicleActivity(1, DaxSharedRef<VelmoraIAPVehicleStatus>());
  EXPECT_EQ(client->CallCount(), 2u) << "the new registration receives the unchanged start once";
}

// The last activity is updated before it is known whether anyone listens, so it follows the calls
// and not the deliveries.
TEST(CallbackHolderActivityTest, CallWithoutClientStillSetsTheLastActivity) {
  LogCapture log;
  DaxIAPInPlaceExecutor executor;
  CallbackHolder<IDaxIAPLocationInfo> holder("IAPLocationInfo", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  EXPECT_EQ(holder.OnLocationInfoActivity(1, 3), DAX_OK);
  EXPECT_EQ(holder.LastActivity(), 1);
  EXPECT_EQ(log.Count("vanished"), 0u) << "no client was ever registered";

  // A registered client that vanished: the activity form at level 3.
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPLocationInfo>(client), 0), DAX_OK);
  // Destroys the client but leaves its registration, which is what makes the next dispatch log a
  // line where the first one was silent.
  client.reset();
  // Uses 0 so that the activity differs from the stored 1; the change of LastActivity can then be
  // seen.
  EXPECT_EQ(holder.OnLocationInfoActivity(0, 0), DAX_OK);
  EXPECT_EQ(holder.LastActivity(), 0);
  std::vector<LogCapture::Line> vanished =
      log.Matching("CallbackHolder<IAPLocationInfo>::ShallTrigger(activity = 0): callback instance vanished.");
  ASSERT_EQ(vanished.size(), 1u);
  // A vanished client is a warning, whereas a refused registration is logged as an error.
  EXPECT_EQ(vanished[0].level, DaxLogEx::LEVEL_WARNING);
  // Clearing a registration whose client is already gone is logged, while clearing an empty holder
  // is not.
  holder.ClearCallback();
  EXPECT_EQ(log.Count("CallbackHolder<IAPLocationInfo>::ClearCallback: callback instance vanished already."), 1u);
}

// The location interface as its callers meet it: each row is a sequence of
// calls after a registration and what the client sees, in order.
TEST(LocationInfoHolderTest, SequencesTable) {
  struct Call {
    int kind;  // 0: OnLocationInfoActivity(activity, mask); 1: GPRMC status(mask)
    int32_t activity;
    uint32_t mask;
  };
  // The activity is unused for kind 1; the third value is the status passed on.
  const Call kGprmc1 = {1, 0, 0x01};
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> delivered;
    // Has a default, as does the list of log lines, so rows with a living client can leave both
    // out.
    bool vanished = false;  // the client is destroyed after its registration
    std::vector<const char*> log_lines = {};
  };
  const std::vector<Case> kCases = {
      {"registration, start, GPRMC, stop, second stop swallowed",
       {{0, 1, 0x03}, kGprmc1, {0, 0, 0}, {0, 0, 0}},
       {"OnLocationInfoActivity(1,3)", "OnGPRMCDataStatusValuesNotification(1)", "OnLocationInfoActivity(0,0)"}},
      {"a stop before any start is delivered once",
       {{0, 0, 0}, {0, 0, 0}},
       {"OnLocationInfoActivity(0,0)"}},
      {"a second start with another mask is swallowed: only the activity counts",
       {{0, 1, 0x03}, {0, 1, 0x43}},
       {"OnLocationInfoActivity(1,3)"}},
      {"a GPRMC status in between lets the same start through again",
       {{0, 1, 0x03}, kGprmc1, {0, 1, 0x03}},
       {"OnLocationInfoActivity(1,3)", "OnGPRMCDataStatusValuesNotification(1)", "OnLocationInfoActivity(1,3)"}},
      {"GPRMC statuses always go through; a stop after them is a change",
       {kGprmc1, {1, 0, 0x07}, {0, 0, 0}},
       {"OnGPRMCDataStatusValuesNotification(1)", "OnGPRMCDataStatusValuesNotification(7)",
        "OnLocationInfoActivity(0,0)"}},
      {"a start with mask 0 and bits outside the table reach the client unchanged",
       {{0, 1, 0}, {0, 0, 0}, {0, 1, 0xFFFFFF80u}},
       {"OnLocationInfoActivity(1,0)", "OnLocationInfoActivity(0,0)", "OnLocationInfoActivity(1,4294967168)"}},
      {"a destroyed client: nothing delivered, 0, the vanished line with the activity (2 for GPRMC)",
       {{0, 1, 0x03}, kGprmc1},
       {},
       true,
       {"CallbackHolder<IAPLocationInfo>::ShallTrigger(activity = 1): callback instance vanished.",
        "CallbackHolder<IAPLocationInfo>::ShallTrigger(activity = 2): callback instance vanished."}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DaxIAPInPlaceExecutor executor;
    CallbackHolder<IDaxIAPLocationInfo> holder("IAPLocationInfo", &executor, s_log);
    ASSERT_EQ(holder.Create(&executor), DAX_OK);
    DaxSharedRef<RecordingClient> client;
    ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
    ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPLocationInfo>(client), 0), DAX_OK);
    // Comes after the registration, so the holder has a client on record that no longer exists
    // when the calls arrive.
    if (c.vanished) client.reset();
    for (const Call& call : c.calls) {
      VelmoraError err = call.kind == 0 ? holder.OnLocationInfoActivity(call.activity, call.mask)
                                        : holder.OnGPRMCDataStatusValuesNotification(call.mask);
      EXPECT_EQ(err, DAX_OK) << "swallowed calls answer 0 as well";
      // Holds after swallowed and undelivered calls too. A GPRMC status stores 2, which equals
      // neither start nor stop, and so the next start or stop always counts as a change.
      EXPECT_EQ(holder.LastActivity(), call.kind == 0 ? call.activity : 2);
    }
    // With a vanished client the reference is empty, so its calls must not be read; the
    // conditional compares an empty list instead.
    EXPECT_EQ(c.vanished ? std::vector<std::string>() : client->Calls(), c.delivered);
    // Exactly once per line: the two calls differ in activity, so each has its own text.
    for (const char* line : c.log_lines) EXPECT_EQ(log.Count(line), 1u) << line;
    holder.ClearCallback();
  }
}

// Walks one holder through its life. The order matters: a client may be registered before Create,
// but nothing can be delivered until Create supplies the executor, and Shutdown removes the client
// as well.
TEST(CallbackHolderLifecycleTest, DispatchBeforeCreateShutdownTwiceAndReArm) {
  LogCapture log;
  DaxIAPInPlaceExecutor executor;
  CallbackHolder<IDaxIAPAssistiveTouch> holder("IAPAssistiveTouch", &executor, s_log);
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPAssistiveTouch>(client), 0), DAX_OK);
  // A registered client without an executor is an error to the caller, unlike a missing client,
  // which is answered with DAX_OK.
  EXPECT_EQ(holder.OnAssistiveTouchInformation(1), DAXERR_NOT_AVAILABLE) << "no executor before Create";
  EXPECT_EQ(client->CallCount(), 0u);

  // The registration made earlier survives, so the next dispatch is delivered without registering
  // again.
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  EXPECT_EQ(holder.OnAssistiveTouchInformation(1), DAX_OK);
  EXPECT_EQ(client->CallCount(), 1u);

  holder.Shutdown();
  EXPECT_FALSE(holder.IsSet());
  // The test still holds the client, so this is false because Shutdown dropped the registration
  // and not because the client vanished.
  EXPECT_FALSE(holder.HasCallback());
  log.Clear();
  // No registration is left, so this ends as an ordinary dispatch without a client: DAX_OK,
  // nothing delivered and no warning.
  EXPECT_EQ(holder.OnAssistiveTouchInformation(1), DAX_OK);
  EXPECT_EQ(client->CallCount(), 1u);
  EXPECT_EQ(log.Count("vanished"), 0u) << "after the teardown a dispatch finds no client, silently";
  holder.Shutdown();  // the second does nothing

  ASSERT_EQ(holder.Create(&executor), DAX_OK);  // re-arms the one-time gate
  // Succeeds without force, which shows that nothing of the first registration was left behind.
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPAssistiveTouch>(client), 0), DAX_OK);
  EXPECT_TRUE(holder.HasCallback());
  holder.Shutdown();
  EXPECT_FALSE(holder.HasCallback()) << "Shutdown after a new Create is effective again";
}

// Every allocation of a dispatch (hold token, its control block, the bound
// call, its clone, the guarded call) can fail: 12, logged, no call made, the
// holder usable afterwards.
TEST(CallbackHolderAllocationTest, EachDispatchAllocationFailsWith12) {
  LogCapture log;
  DaxIAPInPlaceExecutor executor;
  CallbackHolder<IDaxIAPDestinationInfo> holder("IAPDestinationInfo", &executor, s_log);
  ASSERT_EQ(holder.Create(&executor), DAX_OK);
  DaxSharedRef<RecordingClient> client;
  ASSERT_EQ(DaxSharedRef<RecordingClient>::Make(&client), DAX_OK);
  ASSERT_EQ(holder.SetCallbackInterface(DaxSharedRef<IDaxIAPDestinationInfo>(client), 0), DAX_OK);
  TestControl record;
  // Held for the whole test, so the record's resting count is 2: its own and this one.
  DaxSharedRef<VelmoraIAPDestinationInformation> ref = record.Ref<VelmoraIAPDestinationInformation>();

  uint64_t allocations = 0;
  {
    // The inner scope ends the counting right after the dispatch, so allocations made by later
    // checks are not included.
    dax_iap_test::CountingWindow window;
    ASSERT_EQ(holder.OnDestinationInformation(ref), DAX_OK);
    allocations = window.Count();
  }
  // Must match for the loop below to reach each of the steps named. A change that adds or saves an
  // allocation in the dispatch has to update this number.
  ASSERT_EQ(allocations, 5u) << "token, control block, bound call, its clone, guarded call";
  // Counts from 1 because window(n) makes the nth allocation fail, so the five turns hit the
  // token, the control block, the bound call, its clone and the guarded call in that order.
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    log.Clear();
    // Read anew in each turn, because the successful dispatch at the end of a turn adds one call:
    // 1 before the first turn, 2 before the second.
    size_t before = client->CallCount();
    // Declared outside the window so that the checks run after it has closed; their own
    // allocations must not be made to fail.
    VelmoraError err;
    {
      dax_iap_test::CountingWindow window(n);
      err = holder.OnDestinationInformation(ref);
    }
    EXPECT_EQ(err, DAXERR_OUT_OF_MEMORY);
    EXPECT_EQ(client->CallCount(), before);
    EXPECT_EQ(log.Count("memory allocation error"), 1u);
    // Whichever step failed, the references taken before it must be given back, so the count
    // returns to its resting value.
    EXPECT_EQ(record.StrongCount(), 2) << "no reference leaks (the test holds two)";
    // Runs outside the window with all allocations working, and shows that the failed attempt left
    // the executor and the registration intact.
    EXPECT_EQ(holder.OnDestinationInformation(ref), DAX_OK) << "the holder stays usable";
    EXPECT_EQ(client->CallCount(), before + 1);
  }
  holder.ClearCallback();  // also proves no shared hold was left behind
}

}  // namespace
