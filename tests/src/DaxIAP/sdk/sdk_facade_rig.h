/*
 * Every facade request and every callback ends up as something a test can read back.
 * InstallSdkViews must succeed first: it loads the module and publishes the address of
 * SdkViewFactory, which then logs each request in the shared SdkViewRequests and picks the view by
 * URL prefix. MakeFacade creates the object under test, FullConfig plugs one SdkRecordingUser into
 * its configuration, and the callbacks funnel through Note, which stores a line of text and looks
 * up the result to return. The request log and the user's records each have their own mutex, so
 * they can be read while other threads add to them.
 */
#ifndef DAX_SDK_FACADE_RIG_H
#define DAX_SDK_FACADE_RIG_H

// The SDK facade's test rig: facades made through DaxCreateIAP whose class
// factory reaches, through the test module's factory, the device views the
// test installs (the plug-in's "iapdevice" view in front of a recording
// device of the registry, or the remote proxy), and one application user
// that implements every callback interface and records each call.


#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxPluginHost.h"
#include "IDaxOptions.h"
#include "VelmoraIAP.h"
#include "recording_iap_device.h"

// Declared by hand with C linkage: the linker matches the bare name only, so a signature that
// differs from the definition would not be noticed at link time.
extern "C" VelmoraError DaxCreateIAP(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsIAPDevice(void** out, DaxClassAttributes& attributes);
extern "C" VelmoraError DaxCreateVfsDDPIAPDevice(void** out, DaxClassAttributes& attributes);

namespace sdk_test {

/// What the facade asked the class factory for, and how it is answered.
struct SdkViewRequests {
  // Holds its own string copies, so a record stays readable after the attributes of the request
  // are gone.
  struct Request {
    std::string url;
    uint32_t flags;
    std::string iid;
  };
  // Guards the list and both answer settings, which SdkViewFactory reads together as one
  // consistent pair.
  std::mutex mutex;
  std::vector<Request> requests;
  /// Remote proxies: made for real when set, else answered with this.
  bool real_remote = false;
  VelmoraError remote_answer = DAXERR_NOT_CONNECTED;

  // The object lives as long as the process, so whatever one test sets reaches the next unless
  // this runs in between.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    requests.clear();
    real_remote = false;
    remote_answer = DAXERR_NOT_CONNECTED;
  }
  // Returns a copy, so the caller can walk it while further requests are being added.
  std::vector<Request> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
  // One instance for the process, because SdkViewFactory is reached through a bare function
  // address and has no parameter that could carry a context.
  static SdkViewRequests& Get() {
    static SdkViewRequests requests;
    return requests;
  }
};

// Logs the request before choosing an answer, so refused requests show up in the list too. A null
// url or iid is logged as an empty string, since std::string must not be built from null.
inline VelmoraError SdkViewFactory(void** out, DaxClassAttributes& attributes) {
  SdkViewRequests& r = SdkViewRequests::Get();
  std::string url = attributes.url ? attributes.url : "";
  bool real_remote;
  VelmoraError remote_answer;
  {
    // The lock ends with this block, before a real factory runs; a creation that came back into
    // this function would otherwise deadlock.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.requests.push_back({url, attributes.flags, attributes.iid ? attributes.iid : ""});
    real_remote = r.real_remote;
    remote_answer = r.remote_answer;
  }
  if (url.rfind("iapdevice://", 0) == 0) return DaxCreateVfsIAPDevice(out, attributes);
  if (url.rfind("ddpiapdevice://", 0) == 0) return real_remote ? DaxCreateVfsDDPIAPDevice(out, attributes) : remote_answer;
  return DAXERR_NOT_MINE;
}

/// Loads the test module once and points its factory at SdkViewFactory;
/// the registry makes recording devices. True when all of it worked.
inline bool InstallSdkViews() {
  // The static runs the steps on the first call only and keeps the outcome: after a failure, later
  // calls return false without trying again.
  static bool installed = [] {
    if (dax_iap_test::RecordingIAPDevice::Install() != DAX_OK) return false;
    const DaxPluginModule* module = nullptr;
    if (DaxPluginHost::Load(DAX_SDK_VIEW_MODULE, &module) != DAX_OK) return false;
    char address[32];
    // The option carries text, so the address travels as "%p" output and the module reads it back
    // with sscanf "%p". This works because both sides run in the same process. A 64-bit address
    // such as 0x7f0012345678 takes 14 characters, well within the 32 bytes.
    std::snprintf(address, sizeof address, "%p", reinterpret_cast<void*>(&SdkViewFactory));
    return g_class_factory.Options() && g_class_factory.Options()->SetOption("test.sdk.view_factory", address) == DAX_OK;
  }();
  return installed;
}

/// A new facade (null on failure, *err its result).
inline pub::IVelmoraIAP* MakeFacade(VelmoraError* err = nullptr) {
  // Value initialisation leaves the attributes not set here null or zero instead of indeterminate.
  DaxClassAttributes attributes{};
  attributes.iid = IDaxIAP::iid;
  void* out = nullptr;
  VelmoraError result = DaxCreateIAP(&out, attributes);
  if (err) *err = result;
  // A cast from void* adjusts nothing, so it relies on the factory storing a pointer of exactly
  // this interface type. If the factory wrote nothing, out is still null and null is returned.
  return static_cast<pub::IVelmoraIAP*>(out);
}

// An unchecked downcast: valid only for facades whose real class is SDK::VelmoraIAP, such as those
// under test here. Null stays null.
inline SDK::VelmoraIAP* Inner(pub::IVelmoraIAP* facade) { return static_cast<SDK::VelmoraIAP*>(facade); }

// Two lowercase digits per byte: {0x0A, 0xFF} with length 2 gives "0aff". Null bytes give an empty
// text whatever the length, which is why callers print the length beside it.
inline std::string SdkHex(const uint8_t* bytes, uint64_t length) {
  std::string text;
  char b[4];
  for (uint64_t i = 0; i < length && bytes; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    text += b;
  }
  return text;
}

/// The application: every callback interface, each call recorded as text
/// ("PowerUpdate(1500, 1, -, -, -, -)"), answered from results (by method
/// name; 0 otherwise). Managed objects can be kept.
class SdkRecordingUser : public pub::IVelmoraIAPIdentificationResult,
                         public pub::IVelmoraIAPEAPAnnounce,
                         public pub::IVelmoraIAPLocationInfo,
                         public pub::IVelmoraIAPPowerUpdates,
                         public pub::IVelmoraIAPCommunications,
                         public pub::IVelmoraIAPVehicle,
                         public pub::IVelmoraIAPBluetoothUpdates,
                         public pub::IVelmoraIAPMediaLibraryAccess,
                         public pub::IVelmoraIAPDestinationInfo,
                         public pub::IVelmoraIAPWiFiInfoSharing,
                         public pub::IVelmoraIAPAssistiveTouch,
                         public pub::IVelmoraIAPOOBBTPairing,
                         public pub::IVelmoraIAPVoiceOver,
                         public pub::IVelmoraIAPRouteGuidance,
                         public pub::IVelmoraIAPAppDiscovery,
                         public pub::IVelmoraIAPBluetoothPairing {
 public:
  // Takes no lock, so callbacks must have ended before the user is destroyed.
  ~SdkRecordingUser() {
    for (IDaxUnknown* kept : kept_) kept->Release();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.empty() ? "" : calls_.back();
  }
  // Forgets the calls only; answers set with Answer and kept objects stay.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The name is the bare method name, such as "PowerUpdate", without arguments. The answer holds
  // for each later call until it is replaced, and a name that matches no method simply has no
  // effect.
  void Answer(const std::string& name, VelmoraError result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[name] = result;
  }
  /// Keeps every managed object it receives (AddRef).
  bool keep = false;
  /// Entries OnIAP?Rejected writes into the updated configuration.
  std::map<std::string, std::string> updated_entries;
  /// Items GetMediaItem and GetCollectionListing append; their total.
  std::vector<pub::VelmoraIAPMediaItem> items;
  uint64_t total = 0;
  // The pointers are copied without an extra reference: they are good until Drop or the destructor
  // releases them.
  std::vector<IDaxUnknown*> Kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  /// Drops the kept managed objects.
  void Drop() {
    // The list is swapped out under the lock and released outside it, so a Release that leads back
    // into this user cannot deadlock. A second Drop finds the list empty.
    std::vector<IDaxUnknown*> kept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept.swap(kept_);
    }
    for (IDaxUnknown* k : kept) k->Release();
  }

  // The 255 stands for a null rejection in the recorded text. Only the first token is recorded.
  VelmoraError OnIAP1Rejected(const pub::VelmoraIAPIAP1Rejection* r, IDaxPool* pool) override {
    Fill(pool);
    return Note("OnIAP1Rejected", "(%u)", r ? r->tokens[0].rejected : 255u);
  }
  VelmoraError OnIAP2Rejected(const pub::VelmoraIAPIAP2Rejection* r, IDaxPool* pool) override {
    Fill(pool);
    return Note("OnIAP2Rejected", "(%u)", r ? r->Name : 255u);
  }
  VelmoraError EAPSessionInitiated(uint16_t session, uint8_t protocol) override {
    return Note("EAPSessionInitiated", "(%u, %u)", session, protocol);
  }
  VelmoraError EndEAPSession(uint16_t session) override { return Note("EndEAPSession", "(%u)", session); }
  VelmoraError EAPPacketArrived(uint16_t session, uint16_t value) override {
    return Note("EAPPacketArrived", "(%u, %u)", session, value);
  }
  VelmoraError StartLocationInformation(uint32_t mask) override {
    return Note("StartLocationInformation", "(0x%08X)", mask);
  }
  VelmoraError GPRMCDataStatusValuesNotification(uint32_t mask) override {
    return Note("GPRMCDataStatusValuesNotification", "(0x%08X)", mask);
  }
  VelmoraError StopLocationInformation() override { return Note("StopLocationInformation", "()"); }
  VelmoraError PowerUpdate(const pub::VelmoraIAPPowerUpdateData* u) override {
    // The strings made by Opt are temporaries that live until the end of the whole return
    // expression, so their c_str() pointers remain valid while Note formats them.
    return Note("PowerUpdate", "(%s, %s, %s, %s, %s, %s)", Opt(u->Parameter0Present, u->Parameter0).c_str(),
                Opt(u->Parameter1Present, u->Parameter1).c_str(), Opt(u->Parameter2Present, u->Parameter2).c_str(),
                Opt(u->Parameter4Present, u->Parameter4).c_str(), Opt(u->Parameter5Present, u->Parameter5).c_str(),
                Opt(u->Parameter6Present, u->Parameter6).c_str());
  }
  VelmoraError CallStateUpdate(const pub::VelmoraIAPCallStateUpdate* u) override {
    return Note("CallStateUpdate", "(%s)", u->Parameter0Present ? u->Parameter0 : "-");
  }
  VelmoraError CommunicationsUpdate(const pub::VelmoraIAPCommunicationsUpdate* u) override {
    return Note("CommunicationsUpdate", "(%s)", Opt(u->Parameter0Present, u->Parameter0).c_str());
  }
  VelmoraError ListUpdate(const pub::VelmoraIAPListUpdate* u) override {
    // The cast matches %llu exactly, since uint64_t is unsigned long on some platforms and the
    // format check on Note would object. The same holds for the other such casts.
    return Note("ListUpdate", "(%llu)", static_cast<unsigned long long>(u->RecentsCount));
  }
  VelmoraError StartVehicleStatus(const pub::VelmoraIAPVehicleStatusData* s) override {
    // Two kinds of absence are kept apart: "null" means no structure came, "-" means it came
    // without a range.
    return Note("StartVehicleStatus", "(%s)", s ? Opt(s->rangePresent, s->range).c_str() : "null");
  }
  VelmoraError StopVehicleStatus() override { return Note("StopVehicleStatus", "()"); }
  VelmoraError BluetoothConnectionUpdate(const pub::VelmoraIAPBluetoothUpdateData* u) override {
    return Note("BluetoothConnectionUpdate", "(%u)", u->ComponentIdentifier);
  }
  VelmoraError InitialBluetoothComponentInformationRequest() override {
    return Note("InitialBluetoothComponentInformationRequest", "()");
  }
  VelmoraError OnMediaLibraryInformation(pub::IVelmoraIAPManagedLibraryInformation* info) override {
    // Keep takes its reference only when keep is set; otherwise the object is used just for the
    // length of this call.
    Keep(info);
    const pub::VelmoraIAPMediaLibraryInformation* r = info->Get();
    return Note("OnMediaLibraryInformation", "(%s)", r && r->Name.Present ? r->Name.Value : "-");
  }
  VelmoraError OnMediaLibraryUpdate(pub::IVelmoraIAPManagedLibraryUpdate* update) override {
    Keep(update);
    const pub::MediaLibraryUpdateInfo* r = update->Get();
    return Note("OnMediaLibraryUpdate", "(%s, %llu)",
                r && r->MediaLibraryUniqueIdentifier.Present ? r->MediaLibraryUniqueIdentifier.Value : "-",
                r ? static_cast<unsigned long long>(r->MediaItems.Count) : 0ull);
  }
  VelmoraError GetMediaItem(uint64_t id, pub::IVelmoraIAPMediaItemSink* sink) override {
    // The id does not select anything: the whole items list is appended for any id, even when
    // Answer has set an error for this method.
    sink->Reserve(items.size());
    for (const pub::VelmoraIAPMediaItem& item : items) sink->Append(&item);
    return Note("GetMediaItem", "(%llu)", static_cast<unsigned long long>(id));
  }
  VelmoraError GetCollectionListing(const pub::VelmoraIAPCollectionListingRequest* request,
                                    pub::IVelmoraIAPMediaItemSink* sink, uint64_t* t) override {
    for (const pub::VelmoraIAPMediaItem& item : items) sink->Append(&item);
    // The total is independent of the number of items appended, so a test can report 100 while
    // handing over 2.
    if (t) *t = total;
    return Note("GetCollectionListing", "(%u)", request->Kind);
  }
  VelmoraError OnArtwork(uint64_t id, IDaxBlob* blob, const pub::VelmoraIAPOptionalU32* d) override {
    return Note("OnArtwork", "(%llu, %u, %s)", static_cast<unsigned long long>(id), blob ? blob->GetSize() : 0u,
                d ? Opt(d->Present, d->Value).c_str() : "null");
  }
  VelmoraError OnStatus(uint32_t mask) override { return Note("OnStatus", "(%u)", mask); }
  VelmoraError StopWatching(uint32_t id) override { return Note("StopWatching", "(%u)", id); }
  VelmoraError DestinationInformation(const pub::VelmoraIAPDestinationInformation* i) override {
    return Note("DestinationInformation", "(%s)", i->Parameter0);
  }
  VelmoraError WiFiInformation(const pub::VelmoraIAPWiFiInformation* i) override {
    return Note("WiFiInformation", "(%u)", i->Parameter0);
  }
  VelmoraError RequestAccessoryWiFiConfigurationInformation() override {
    return Note("RequestAccessoryWiFiConfigurationInformation", "()");
  }
  VelmoraError AssistiveTouchInformation(bool enabled) override {
    return Note("AssistiveTouchInformation", "(%s)", enabled ? "true" : "false");
  }
  VelmoraError StartOOBBTPairing() override { return Note("StartOOBBTPairing", "()"); }
  VelmoraError OOBBTPairingLinkKeyInformation(uint64_t l1, const uint8_t* b1, uint64_t l2, const uint8_t* b2) override {
    return Note("OOBBTPairingLinkKeyInformation", "(%llu:%s, %llu:%s)", static_cast<unsigned long long>(l1),
                SdkHex(b1, l1).c_str(), static_cast<unsigned long long>(l2), SdkHex(b2, l2).c_str());
  }
  VelmoraError StopOOBBTPairing() override { return Note("StopOOBBTPairing", "()"); }
  VelmoraError VoiceOverUpdate(uint16_t a, uint16_t b, uint16_t c) override {
    return Note("VoiceOverUpdate", "(0x%04X, 0x%04X, 0x%04X)", a, b, c);
  }
  VelmoraError VoiceOverCursorUpdate(uint8_t p1, const char* t1, uint8_t p2, const char* t2, uint8_t p3, const char* t3,
                                     uint64_t count, const uint8_t* values) override {
    return Note("VoiceOverCursorUpdate", "(%u %s, %u %s, %u %s, %llu:%s)", p1, t1, p2, t2, p3, t3,
                static_cast<unsigned long long>(count), SdkHex(values, count).c_str());
  }
  VelmoraError RouteGuidanceUpdate(const pub::VelmoraIAPRouteGuidanceUpdate* u) override {
    return Note("RouteGuidanceUpdate", "(%s)", u->currentRoadName.Present ? u->currentRoadName.Value : "-");
  }
  VelmoraError RouteGuidanceManeuverUpdate(const pub::VelmoraIAPRouteGuidanceManeuverInformation* u) override {
    return Note("RouteGuidanceManeuverUpdate", "(%s)", u->maneuverDescription.Present ? u->maneuverDescription.Value : "-");
  }
  VelmoraError LaneGuidanceInfoUpdate(const pub::VelmoraIAPLaneGuidanceInformation* u) override {
    return Note("LaneGuidanceInfoUpdate", "(%s)", Opt(u->laneGuidanceIndex.Present, u->laneGuidanceIndex.Value).c_str());
  }
  VelmoraError AppDiscoveryUpdate(const pub::VelmoraIAPAppDiscoveryUpdate* u) override {
    return Note("AppDiscoveryUpdate", "(%s)", Opt(u->Parameter0Present, u->Parameter0).c_str());
  }
  VelmoraError AppDiscoveryAppIcon(const pub::VelmoraIAPAppDiscoveryAppIcon* i) override {
    return Note("AppDiscoveryAppIcon", "(%llu)", static_cast<unsigned long long>(i->Parameter3Length));
  }
  VelmoraError StartBluetoothPairing(uint16_t c, uint64_t length, const uint8_t* bytes) override {
    return Note("StartBluetoothPairing", "(%u, %llu:%s)", c, static_cast<unsigned long long>(length),
                SdkHex(bytes, length).c_str());
  }
  VelmoraError StopBluetoothPairing(uint16_t c, bool a, bool b, bool d) override {
    // The bools are promoted to int by the variadic call, so they print as 0 or 1.
    return Note("StopBluetoothPairing", "(%u, %d, %d, %d)", c, a, b, d);
  }

 private:
  template <class T>
  static std::string Opt(uint8_t present, T value) {
    // Widening first makes a uint8_t print as a number: Opt(1, 1500) is "1500" and Opt(0, 1500) is
    // "-".
    return present ? std::to_string(static_cast<unsigned long long>(value)) : "-";
  }
  void Fill(IDaxPool* pool) {
    // With no entries set the loop never touches pool, so a null pool matters only when
    // updated_entries is filled.
    for (const auto& e : updated_entries) pool->AddString(e.first.c_str(), 0, e.second.c_str());
  }
  void Keep(IDaxUnknown* object) {
    if (!keep) return;
    // The reference is taken before the pointer is stored, so the list holds nothing it does not
    // own. The object must not be null while keep is set.
    object->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(object);
  }
  // The format positions are 3 and 4 because the implicit this counts as argument 1.
  // Note("EndEAPSession", "(%u)", 7) records "EndEAPSession(7)".
  VelmoraError Note(const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    char values[512];
    va_list args;
    va_start(args, fmt);
    // Formatting happens before the lock is taken. Text beyond 511 characters is cut off, which
    // long byte dumps can reach.
    std::vsnprintf(values, sizeof values, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string(name) + values);
    auto found = results_.find(name);
    return found == results_.end() ? DAX_OK : found->second;
  }

  // Guards the three containers below. The public settings keep, updated_entries, items and total
  // are read without it, so set them before callbacks can arrive.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, VelmoraError> results_;
  std::vector<IDaxUnknown*> kept_;
};

/// A configuration with every callback instance of user.
inline pub::VelmoraIAPConfig FullConfig(SdkRecordingUser* user) {
  // Starts zeroed, then each assignment converts user to a different base interface.
  // Identification results and media library access, which the user also implements, are not set
  // here.
  pub::VelmoraIAPConfig config{};
  config.eap_announce = user;
  config.location_info = user;
  config.power_updates = user;
  config.communications = user;
  config.vehicle = user;
  config.bluetooth_updates = user;
  config.destination_info = user;
  config.wifi_info_sharing = user;
  config.assistive_touch = user;
  config.oob_bt_pairing = user;
  config.voice_over = user;
  config.route_guidance = user;
  config.app_discovery = user;
  config.bluetooth_pairing = user;
  return config;
}

/// Leaves the registry without the devices of these names.
inline void DropDevices(std::initializer_list<const char*> names) { dax_iap_test::RecordingIAPDevice::Disconnect(names); }

}  // namespace sdk_test

#endif  // DAX_SDK_FACADE_RIG_H
