/*
 * Provides the doubles for tests of callback holders: a client that turns interface calls into
 * text, a set of holders that are created, registered and cleared together, and a control block
 * whose release can be observed. A call travels from a holder into one of the client's overrides,
 * which formats the arguments and passes the text to Record. Record stores it under the mutex,
 * runs the hook unlocked and returns the preset result. Tests then compare copies of the stored
 * list. One client can be registered with every holder, so its list shows the order of calls
 * across all the interfaces.
 */
#ifndef DAX_IAP_TEST_CLIENT_H
#define DAX_IAP_TEST_CLIENT_H

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dax_iap_feature_headers.h"

namespace dax_iap_test {

/// A client of all fifteen feature interfaces that records every call as
/// "Method(arguments)" and can run a hook inside each call.
class RecordingClient : public IDaxIAPAppDiscovery,
                        public IDaxIAPAssistiveTouch,
                        public IDaxIAPBluetoothPairing,
                        public IDaxIAPBluetoothUpdates,
                        public IDaxIAPCommunications,
                        public IDaxIAPDestinationInfo,
                        public IDaxIAPEAPAnnounce,
                        public IDaxIAPLocationInfo,
                        public IDaxIAPMediaLibraryAccess,
                        public IDaxIAPOOBBTPairing,
                        public IDaxIAPPowerUpdates,
                        public IDaxIAPRouteGuidance,
                        public IDaxIAPVehicleStatus,
                        public IDaxIAPVoiceOver,
                        public IDaxIAPWiFiInfoSharing {
 public:
  // The counter is borrowed and must outlive the client, because the destructor writes to it; null
  // switches the counting off.
  explicit RecordingClient(std::atomic<int>* destroyed = nullptr) : m_destroyed(destroyed) {}
  ~RecordingClient() override {
    if (m_destroyed) ++*m_destroyed;
  }

  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Counts without copying the strings, which suits polling. The number may be out of date as soon
  // as the lock is released.
  size_t CallCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
  }
  /// Runs inside every call, after it was recorded.
  std::function<void(const std::string&)> hook;
  /// What every method returns.
  VelmoraError result = DAX_OK;

  // Formats the address of the referenced object, so a test can tell that the very same record
  // arrived. The form of the text depends on the standard library, so build expected strings with
  // this function rather than by hand.
  template <class R>
  static std::string Ptr(const DaxSharedRef<R>& r) {
    std::ostringstream s;
    s << static_cast<const void*>(r.get());
    return s.str();
  }
  // Takes the raw pointers, which convert to const void*, while a DaxSharedRef goes to the
  // template above. Both stream an address in the same way.
  static std::string Ptr(const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
  }

  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& r) override {
    return Record("OnAppDiscoveryUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& r) override {
    return Record("OnAppDiscoveryAppIcon(" + Ptr(r) + ")");
  }
  // std::to_string promotes the byte to int, so 1 is recorded as "1" and not as the character with
  // code 1.
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Record("OnAssistiveTouchInformation(" + std::to_string(enabled) + ")");
  }
  VelmoraError StartBluetoothPairing(uint16_t c, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& r) override {
    return Record("StartBluetoothPairing(" + std::to_string(c) + "," + Ptr(r) + ")");
  }
  // The numbers appear in parameter order c, a, b, d: a call with 7, 1, 0, 2 is recorded as
  // "StopBluetoothPairing(7,1,0,2)".
  VelmoraError StopBluetoothPairing(uint16_t c, uint8_t a, uint8_t b, uint8_t d) override {
    return Record("StopBluetoothPairing(" + std::to_string(c) + "," + std::to_string(a) + "," + std::to_string(b) +
                  "," + std::to_string(d) + ")");
  }
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& r) override {
    return Record("OnBluetoothUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override {
    return Record("OnInitialBluetoothComponentInformationRequest()");
  }
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& r) override {
    return Record("OnCallStateUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& r) override {
    return Record("OnCommunicationsUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& r) override {
    return Record("OnListUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& r) override {
    return Record("OnDestinationInformation(" + Ptr(r) + ")");
  }
  // Unlike the shared records, this one is recorded by its field values, read while the call runs.
  // r must not be null.
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* r, uint32_t value) override {
    return Record("OnEAPSessionActivity(" + std::to_string(r->Activity) + "," + std::to_string(r->SessionIdentifier) +
                  "," + std::to_string(r->ProtocolIndex) + "," + std::to_string(r->TransactionIdentifier) + "," +
                  std::to_string(value) + ")");
  }
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t mask) override {
    return Record("OnLocationInfoActivity(" + std::to_string(activity) + "," + std::to_string(mask) + ")");
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t mask) override {
    return Record("OnGPRMCDataStatusValuesNotification(" + std::to_string(mask) + ")");
  }
  // There are two levels here: a null pointer is recorded as "null", while a pointer to an empty
  // reference is recorded as whatever Ptr prints for a null address.
  VelmoraError OnOnMediaLibraryInformation(const DaxSharedRef<VelmoraIAPMediaLibraryInformation>* r) override {
    return Record("OnOnMediaLibraryInformation(" + (r ? Ptr(*r) : std::string("null")) + ")");
  }
  VelmoraError OnOnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>* r) override {
    return Record("OnOnMediaLibraryUpdate(" + (r ? Ptr(*r) : std::string("null")) + ")");
  }
  VelmoraError OnGetMediaItem(uint64_t id, IDaxIAPMediaItemList* list) override {
    return Record("OnGetMediaItem(" + std::to_string(id) + "," + Ptr(list) + ")");
  }
  VelmoraError OnGetCollectionListing(VelmoraIAPCollectionListingRequest request, IDaxIAPMediaItemList* list,
                                      uint64_t* total) override {
    // The entry is built before the request is overwritten below, so it holds the caller's values.
    // The hook also runs at this point, before *total is set.
    VelmoraError err = Record("OnGetCollectionListing(" + std::to_string(request.Kind) + "," +
                              std::to_string(request.StartIndex) + "," + Ptr(list) + "," + Ptr(total) + ")");
    request.Kind = 99;  // the client's own copy
    request.StartIndex = 99;
    // The total is optional. It is written even when result is an error, so a test can check the
    // out parameter apart from the return value.
    if (total) *total = 42;
    return err;
  }
  // A duration is recorded as Present:Value, for instance "1:3000" for a present 3000. A null
  // pointer gives "null", which keeps it distinct from a record whose Present is 0.
  VelmoraError OnOnArtwork(uint64_t id, IDaxBlob* blob, const VelmoraIAPOptionalU32* duration) override {
    return Record("OnOnArtwork(" + std::to_string(id) + "," + Ptr(blob) + "," +
                  (duration ? std::to_string(duration->Present) + ":" + std::to_string(duration->Value)
                            : std::string("null")) +
                  ")");
  }
  VelmoraError OnOnStatus(uint32_t mask) override { return Record("OnOnStatus(" + std::to_string(mask) + ")"); }
  VelmoraError OnStopWatching(uint32_t id) override { return Record("OnStopWatching(" + std::to_string(id) + ")"); }
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override {
    return Record("OnOOBBTPairingActivity(" + std::to_string(activity) + ")");
  }
  VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& r) override {
    return Record("OnOOBBTPairingLinkKeyInformation(" + Ptr(r) + ")");
  }
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& r) override {
    return Record("OnPowerUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& r) override {
    return Record("OnRouteGuidanceUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& r) override {
    return Record("OnRouteGuidanceManeuverUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& r) override {
    return Record("OnLaneGuidanceInfoUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& r) override {
    return Record("OnVehicleActivity(" + std::to_string(activity) + "," + Ptr(r) + ")");
  }
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& r) override {
    return Record("OnVoiceOverUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& r) override {
    return Record("OnVoiceOverCursorUpdate(" + Ptr(r) + ")");
  }
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& r) override {
    return Record("OnWifiInformation(" + Ptr(r) + ")");
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override { return Record("OnRequestAccessoryWiFiConfig()"); }

 private:
  // Every override ends up here, so the recording, the hook and the return value behave alike for
  // all the interfaces.
  VelmoraError Record(const std::string& call) {
    {
      // The lock ends with this block, before the hook runs. std::mutex is not recursive, so a
      // hook that asked for Calls() or caused another call on this client would otherwise
      // deadlock.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(call);
    }
    // The check is needed because calling an empty std::function throws. The hook is read without
    // the lock, so set it before calls can arrive from another thread.
    if (hook) hook(call);
    // Read after the hook, so a hook can still choose what the call it runs in returns.
    return result;
  }

  // Guards m_calls alone; hook and result lie outside it. It is mutable so that the const readers
  // can lock it.
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::atomic<int>* m_destroyed;
};

/// The fifteen holders of a device-like owner, all on one executor.
struct HolderSet {
  // Each holder receives the address of this set while the set is still being built. A copied set
  // would live at another address than the one its holders were given.
  explicit HolderSet(const DaxLogEx::Logger& log)
      : app_discovery("IAPAppDiscovery", this, log),
        assistive_touch("IAPAssistiveTouch", this, log),
        bluetooth_pairing("IAPBluetoothPairing", this, log),
        bluetooth_updates("IAPBluetoothUpdates", this, log),
        communications("IAPCommunications", this, log),
        destination_info("IAPDestinationInfo", this, log),
        eap_announce("IAPEAPAnnounce", this, log),
        location_info("IAPLocationInfo", this, log),
        media_library("IAPMediaLibraryAccess", this, log),
        oob_pairing("IAPOOBBTPairing", this, log),
        power_updates("IAPPowerUpdates", this, log),
        route_guidance("IAPRouteGuidance", this, log),
        vehicle_status("IAPVehicleStatus", this, log),
        voice_over("IAPVoiceOver", this, log),
        wifi_sharing("IAPWiFiInfoSharing", this, log) {}

  /// Applies f to every holder (as its interface-specific type).
  template <class F>
  void ForEach(F f) {
    // The holders have different types, so no loop can run over them, and f is instantiated for
    // each type instead. A new holder has to be added here too, or CreateAll, RegisterAll and
    // ClearAll pass it by.
    f(app_discovery); f(assistive_touch); f(bluetooth_pairing); f(bluetooth_updates); f(communications);
    f(destination_info); f(eap_announce); f(location_info); f(media_library); f(oob_pairing);
    f(power_updates); f(route_guidance); f(vehicle_status); f(voice_over); f(wifi_sharing);
  }
  void CreateAll(IDaxIAPExecutor* executor) {
    ForEach([executor](auto& h) { h.Create(executor); });
  }
  // The result of each registration is dropped here; a test that needs one calls Register on that
  // holder itself.
  void RegisterAll(const DaxSharedRef<RecordingClient>& client, uint8_t force = 0) {
    ForEach([&client, force](auto& h) { Register(h, client, force); });
  }
  void ClearAll() {
    ForEach([](auto& h) { h.ClearCallback(); });
  }

  template <class I>
  static VelmoraError Register(CallbackHolder<I>& h, const DaxSharedRef<RecordingClient>& client, uint8_t force) {
    return h.SetCallbackInterface(DaxSharedRef<I>(client), force);
  }

  // The members are constructed in this order, which the constructor's list follows, and destroyed
  // in reverse, wifi_sharing first.
  CallbackHolder<IDaxIAPAppDiscovery> app_discovery;
  CallbackHolder<IDaxIAPAssistiveTouch> assistive_touch;
  CallbackHolder<IDaxIAPBluetoothPairing> bluetooth_pairing;
  CallbackHolder<IDaxIAPBluetoothUpdates> bluetooth_updates;
  CallbackHolder<IDaxIAPCommunications> communications;
  CallbackHolder<IDaxIAPDestinationInfo> destination_info;
  CallbackHolder<IDaxIAPEAPAnnounce> eap_announce;
  CallbackHolder<IDaxIAPLocationInfo> location_info;
  CallbackHolder<IDaxIAPMediaLibraryAccess> media_library;
  CallbackHolder<IDaxIAPOOBBTPairing> oob_pairing;
  CallbackHolder<IDaxIAPPowerUpdates> power_updates;
  CallbackHolder<IDaxIAPRouteGuidance> route_guidance;
  CallbackHolder<IDaxIAPVehicleStatus> vehicle_status;
  CallbackHolder<IDaxIAPVoiceOver> voice_over;
  CallbackHolder<IDaxIAPWiFiInfoSharing> wifi_sharing;
};

/// A control block the test owns, standing in for a record's: the holder
/// only counts references, so the record itself need not exist.
class TestControl final : public DaxRefControl {
 public:
  // Sets a flag and frees nothing, so the block may live on the stack and both flags stay readable
  // after the last reference has gone.
  void Dispose() override { disposed = true; }
  void Destroy() override { destroyed = true; }
  /// A further strong reference of record type R on this block; the
  /// block's first count stays with the test (the record's producer).
  template <class R>
  DaxSharedRef<R> Ref() {
    // The count is raised first because the reference built next adopts a count instead of adding
    // its own. Without this line its release would use up the test's count.
    AddStrong();
    // The block's own address stands in for the record's. No R exists there, so the result may be
    // compared, passed on and released, but not dereferenced.
    return DaxSharedRef<R>::AdoptCounted(reinterpret_cast<R*>(this), this);
  }
  bool disposed = false;
  bool destroyed = false;
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_CLIENT_H
