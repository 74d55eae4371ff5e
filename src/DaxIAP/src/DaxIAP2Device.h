#ifndef DAX_IAP2_DEVICE_H
#define DAX_IAP2_DEVICE_H

#include <pthread.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAP2.h"
#include "DaxIAP2Interfaces.h"
#include "DaxIAP2NEAP.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPProtocolDevices.h"
#include "DaxIAP2HID.h"
#include "DaxSignal.h"
#include "DaxString.h"
#include "IDaxEventSink.h"
#include "IDaxPool.h"

struct DaxIAP2BrowseParameters;
struct DaxIAP2ListingKind;

/// One connected iAP2 device as the device core sees it: it owns the
/// protocol engine (and through it the link) and the native External
/// Accessory sessions, is the engine's listener, keeps the device
/// information and tells the registered event sinks of changes.
///
/// Threads: Create, Delete and the operations run on the device core's
/// threads (under its device lock); the listener operations on the link's
/// control thread. Locks nest state mutex -> media-library mutex -> events
/// mutex; the start-up signal has its own mutex. Event sinks are called
/// with the events mutex held: a sink must not attach or detach from its
/// notification.
class DaxIAP2Device final : public DaxIAP2ProtocolDevice, public IDaxIAP2DeviceListener, public IDaxIAP2NEAPOwner {
 public:
  /// Event-target kinds, from the URL's "pid".
  enum TargetKind : int32_t { kOtherTarget = 0, kDeviceTarget = 1, kNowPlayingTarget = 2, kQueryTarget = 3 };
  /// Start-up signal bits.
  static constexpr uint32_t kReady = 0x1;
  static constexpr uint32_t kDeviceError = 0x2;

  DaxIAP2Device();
  ~DaxIAP2Device() override;
  DaxIAP2Device(const DaxIAP2Device&) = delete;
  DaxIAP2Device& operator=(const DaxIAP2Device&) = delete;

  void Release() override;
  /// Makes the locks, the track pool and the native EA sessions, brings the
  /// engine up and waits for identification, authentication, the device's
  /// name and its UUID: 0; 11 for an empty URL; 12/13 for locks that exist
  /// or cannot be made; 113 when the device failed; else the first error.
  VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                      const DaxIAPComponents& components, IDaxOptions* options) override;
  /// Stops the engine first, then releases everything; sinks still
  /// registered get {15, 30}. The first call after Create acts. Always 0.
  VelmoraError Delete();
  /// Waits for the start-up: 0 when ready, 113 after a device error.
  VelmoraError CompleteIdentification();

  /// Calls every registered sink of kind (filter 0: all, else only the one
  /// registered with that id) with {code, p1, p2, p3}. Always 0.
  VelmoraError SignalUpdate(int32_t kind, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t filter);
  /// Starts or stops the device's now-playing updates as players and
  /// now-playing targets need them.
  VelmoraError HandleNowPlayingUpdates(bool start);

  /// What HandleNowPlayingUpdates weighs, and what it decides.
  struct NowPlayingInputs {
    uint8_t file_transfer_version;
    bool start;
    bool npu_started;
    bool uid_started;
    bool player;
    uint32_t npp_count;
    bool mm_callback;
  };
  struct NowPlayingActions {
    bool start;
    bool stop;
    bool restart;
  };
  /// The rule alone: which of start, stop and restart the inputs ask for.
  static NowPlayingActions DecideNowPlaying(const NowPlayingInputs& in);

  /// Read access for tests and tools (under the state mutex).
  VelmoraError GetDeviceName(DaxString* out);
  VelmoraError GetDeviceUUID(DaxString* out);
  VelmoraError GetDeviceLanguage(DaxString* out);
  uint32_t SignalWord() { return m_signal.flags(); }
  uint32_t NowPlayingTargetCount();

  // DaxIAP2ProtocolDevice
  VelmoraError StopPowerUpdates(uint8_t send) override;
  VelmoraError StopListUpdates(uint8_t send) override;
  VelmoraError StopCommunicationsUpdates(uint8_t send) override;
  VelmoraError StopCallStateUpdates(uint8_t send) override;
  VelmoraError StopBluetoothConnectionUpdates(uint8_t send) override;
  VelmoraError StopMediaLibraryUpdates(const char* uid) override;
  VelmoraError StopMediaLibraryInformation() override;
  /// Stops the updates of every library that has them started (the
  /// device's stop waits when send is set; its errors only logged) and
  /// clears browsing readiness: always 0.
  VelmoraError StopAllMediaLibraryUpdates(uint8_t send) override;
  VelmoraError WaitUntilAcknowledged(uint32_t timeout_ms) override;
  uint32_t AcknowledgementBoundMs(uint32_t resends) override;
  bool BeginClose() override;
  VelmoraError StopDestinationInformation() override;
  VelmoraError StopAssistiveTouchInformation() override;
  VelmoraError StopAssistiveTouch() override;
  VelmoraError StopVoiceOverCursorUpdates() override;
  VelmoraError StopVoiceOverUpdates() override;
  VelmoraError StopVoiceOver() override;
  VelmoraError StopRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers) override;
  VelmoraError StopAppDiscoveryUpdates() override;
  VelmoraError GetFileTransferSessionVersion(uint8_t* version) override;
  VelmoraError Browse(const char* url, IDaxPool** listing, uint32_t query_id) override;
  VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool) override;
  VelmoraError GetContainerInfo(const char* url, int32_t* container) override;
  VelmoraError PlayerAttached() override;
  VelmoraError PlayerDetached() override;
  void StartUSBDeviceModeAudio(const DaxIAPResponseRef& response) override;
  void StopUSBDeviceModeAudio(const DaxIAPResponseRef& response) override;
  VelmoraError AttachEvents(const char* url, uint32_t kind, IDaxEventSink* target) override;
  VelmoraError DetachEvents(uint32_t kind, IDaxEventSink* target) override;
  VelmoraError CanSeek() override;
  VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) override;
  VelmoraError Seek(uint32_t position_ms) override;
  VelmoraError SetSpeed(int32_t speed) override;
  VelmoraError NextTrack() override;
  VelmoraError PreviousTrack() override;
  VelmoraError PlayNowPlayingIndex(uint32_t index) override;
  VelmoraError KeyUserEvent(uint32_t state, uint32_t key, uint32_t value) override;
  VelmoraError SetAudiobookSpeed(int32_t permille) override;
  VelmoraError Select(const char* url, const VelmoraTrackSelection* selection) override;
  VelmoraError StartHID(const char* component) override;
  VelmoraError SendHIDReport(const char* component, const uint8_t* bytes, size_t size) override;
  VelmoraError StopHID(const char* component) override;
  VelmoraError ResumeDefaultPlayback() override;
  VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) override;
  VelmoraError GetRepeat(int32_t* mode) override;
  VelmoraError GetShuffle(int32_t* mode) override;
  VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size, uint8_t synchronous) override;
  VelmoraError AcceptEAPSession(uint16_t session) override;
  VelmoraError RemoveEAPSession(uint16_t session) override;
  VelmoraError StartMediaLibraryInformation(IDaxIAPMediaLibraryAccess* callback, uint32_t options) override;
  VelmoraError StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) override;
  VelmoraError SetMediaLibraryStatus(uint32_t mask) override;
  VelmoraError SignalMediaLibraryQueryUpdate(uint32_t query_id) override;
  VelmoraError SetMediaLibraryProgress(const char* uid, uint32_t percent) override;
  VelmoraError PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                          uint64_t genre, uint32_t type, uint32_t index, uint32_t reserved) override;
  VelmoraError PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index) override;
  VelmoraError SendPlayMediaLibraryCommand(const char* library_id,
                                           const VelmoraIAPPlayMediaLibraryCommand* command) override;
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) override;
  VelmoraError StartPowerUpdates(const VelmoraIAPPowerUpdateAttributes* attributes) override;
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) override;
  VelmoraError StartCallStateUpdates(uint32_t attributes) override;
  VelmoraError StartCommunicationsUpdates(const VelmoraIAPCommunicationsUpdateAttributes* attributes) override;
  VelmoraError StartListUpdates(const VelmoraIAPListUpdateRequest* request) override;
  VelmoraError InitiateCall(uint32_t type, const char* destination, uint32_t service,
                            const char* address_book_id) override;
  VelmoraError AcceptCall(uint32_t action, const char* call_uuid) override;
  VelmoraError EndCall(uint32_t action, const char* call_uuid) override;
  VelmoraError SwapCalls() override;
  VelmoraError MergeCalls() override;
  VelmoraError HoldStatusUpdate(uint32_t status, const char* call_uuid) override;
  VelmoraError MuteStatusUpdate(uint32_t status) override;
  VelmoraError SendDTMF(uint32_t tone, const char* call_uuid) override;
  VelmoraError SendVehicleStatus(const VelmoraIAPVehicleStatusRecord* record) override;
  VelmoraError BluetoothComponentInformation(uint32_t count,
                                             const VelmoraIAPBluetoothComponentInformation* records) override;
  VelmoraError StartBluetoothConnectionUpdates() override;
  VelmoraError StartDestinationInformation(uint8_t options) override;
  VelmoraError DestinationInformationStatus(const char* text, uint32_t status, uint32_t value) override;
  VelmoraError RequestWiFiInformation() override;
  VelmoraError AccessoryWiFiConfigurationInformation(const VelmoraIAPAccessoryWiFiConfiguration* record) override;
  VelmoraError StartAssistiveTouch() override;
  VelmoraError StartAssistiveTouchInformation() override;
  VelmoraError OOBBTPairingAccessoryInformation(uint16_t component, uint32_t value) override;
  VelmoraError OOBBTPairingCompletionInformation(uint8_t result) override;
  VelmoraError StartVoiceOver() override;
  VelmoraError RequestVoiceOverMoveCursor(uint32_t direction) override;
  VelmoraError RequestVoiceOverActivateCursor() override;
  VelmoraError RequestVoiceOverScrollPage(uint32_t direction) override;
  VelmoraError RequestVoiceOverSpeakText(uint64_t id, const char* text) override;
  VelmoraError RequestVoiceOverPauseText() override;
  VelmoraError RequestVoiceOverResumeText() override;
  VelmoraError StartVoiceOverUpdates(uint8_t a, uint8_t b, uint8_t c) override;
  VelmoraError RequestVoiceOverConfiguration(uint32_t a, uint32_t b) override;
  VelmoraError StartVoiceOverCursorUpdates(uint8_t a, uint8_t b, uint8_t c, int32_t d) override;
  VelmoraError IdentificationInformationUpdate(const char* name, const char* model, const char* manufacturer,
                                               const char* serial, const char* firmware, const char* hardware,
                                               const char* product_plan) override;
  VelmoraError StartRouteGuidanceUpdates(uint64_t count, const uint16_t* identifiers, uint8_t flag,
                                         int32_t value) override;
  VelmoraError StartAppDiscoveryUpdates(const VelmoraIAPAppDiscoveryRequest* record) override;
  VelmoraError RequestAppDiscoveryAppIcons(const VelmoraIAPAppIconRequest* record) override;
  VelmoraError BluetoothPairingAccessoryInformation(uint16_t component, size_t size1, const uint8_t* bytes1,
                                                    size_t size2, const uint8_t* bytes2, size_t size3,
                                                    const uint8_t* bytes3, size_t size4,
                                                    const uint8_t* bytes4) override;
  VelmoraError BluetoothPairingStatus(uint16_t component, uint8_t status, size_t size, const char* text) override;
  VelmoraError AttachNEAPSession(int32_t session) override;
  VelmoraError DetachNEAPSession(int32_t session) override;
  VelmoraError SendNEAPData(int32_t session, const uint8_t* bytes, size_t size, int64_t* sent) override;
  VelmoraError RecvNEAPData(int32_t session, uint8_t* buffer, size_t size, uint64_t* received) override;
  VelmoraError CancelNEAPSession(int32_t session) override;
  VelmoraError EnableNEAPSession(int32_t session) override;
  VelmoraError TriggerLocCallback() override;
  VelmoraError TriggerVehicleStatusCallback() override;
  VelmoraError TriggerOOBBTPairingCallback() override;
  VelmoraError TriggerBluetoothPairingCallback() override;

  // IDaxIAP2DeviceListener (the link's threads)
  VelmoraError OnDeviceError(VelmoraError error) override;
  VelmoraError OnNowPlayingAppName(const char* display_name, const char* bundle_id) override;
  VelmoraError OnShuffleMode(uint8_t mode) override;
  VelmoraError OnRepeatMode(uint8_t mode) override;
  VelmoraError OnEAPSessionEvent(const DaxIAP2EAPSessionEvent& event) override;
  VelmoraError OnEAPSessionData(const DaxIAP2EAPSessionEvent& event, const DaxArray<uint8_t>& data) override;
  VelmoraError OnDeviceName(const char* name) override;
  VelmoraError OnDeviceLanguage(const char* language) override;
  VelmoraError OnDeviceTimeUpdate(uint64_t seconds, int16_t zone_offset, int8_t dst_offset, DaxTime received) override;
  VelmoraError OnDeviceUUID(const char* uuid) override;
  VelmoraError OnWirelessCarPlayUpdate(uint8_t status) override;
  VelmoraError OnDeviceTransportIdentifier(const char* usb_serial_number, const char* bluetooth_mac) override;
  VelmoraError OnNowPlayingMediaItem(const VelmoraIAPMediaItem* item, int32_t artwork_transfer_id) override;
  VelmoraError OnNowPlayingPlayback(const DaxIAPPlayStatus* status) override;
  VelmoraError OnNowPlayingCoverArt(DaxIAP2FileTransfer* transfer) override;
  VelmoraError OnNowPlayingPlaylist(DaxIAP2FileTransfer* transfer) override;
  VelmoraError OnEmptyNowPlayingPlaylist() override;
  VelmoraError OnNowPlayingPlaylistRadioStation(const DaxArray<uint8_t>& name) override;
  VelmoraError OnMediaLibraryInformation(const char* name, const char* unique_id, uint8_t type) override;
  VelmoraError OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update) override;
  VelmoraError OnIdentifyHID(uint32_t kind) override;
  VelmoraError OnStartNativeHID() override;
  // Also IDaxIAP2NEAPOwner.
  VelmoraError OnNativeEAPSessionActivity() override;

  /// The device's time as last reported.
  struct TimeUpdate {
    bool valid;
    uint64_t seconds;
    int16_t zone_offset;
    int8_t dst_offset;
    DaxTime received;
  };
  TimeUpdate GetTimeUpdate();
  /// The transport identifiers as last reported: 0, 118 when none came.
  VelmoraError GetTransportIdentifiers(DaxString* usb_serial, DaxString* bluetooth_mac);
  /// The wireless CarPlay status: 0, or 118 when none came.
  VelmoraError GetWirelessCarPlayStatus(uint8_t* status);

  // ---- now playing (the state the media engine reads about the current
  // track and the playback queue; under the state mutex) ----
  /// Bits of the track pool's DAXMETANAME_VFS_IAP_FLAGS beside the item's own.
  static constexpr uint32_t kTrackRadioStation = 0x10;
  static constexpr uint32_t kTrackArtwork = 0x20;
  static constexpr uint32_t kTrackChapters = 0x40;
  static constexpr uint32_t kTrackArtworkRemoved = 0x80000;
  static constexpr uint32_t kTrackUnknownToLibrary = 0x100000;
  static constexpr uint32_t kTrackRadioAdvertisement = 0x200000;
  static constexpr uint32_t kTrackQueueListAvailable = 0x2000000;
  /// Most queue items a playback-queue transfer may give.
  static constexpr uint32_t kMostQueueItems = 4709393;
  /// Most identifiers of a playback-queue UID list.
  static constexpr uint32_t kMostQueueUIDs = 0xFFFFFFF;
  /// Writes item's attributes into pool: each one the item carries added,
  /// each one it lacks removed; the flag word always; the image removed when
  /// artwork_transfer_id announces new artwork (not -1). Pool errors are
  /// ignored: always 0.
  VelmoraError CreateTrackMetapool(const VelmoraIAPMediaItem* item, int32_t artwork_transfer_id, IDaxPool* pool);
  /// The items of a playback-queue content transfer into items: 0; 38 for a
  /// bad header or item length, 17 for an entry that is no media item, 12
  /// when the array cannot grow, a group's decoding error. The announced
  /// count is kept (undecoded entries empty) but never above what the
  /// transfer's bytes can hold (each entry takes 4 bytes at least).
  VelmoraError ParsePlaylistItemsFromTransfer(DaxIAP2FileTransfer* transfer, DaxArray<VelmoraIAPMediaItem>* items);
  /// What the device keeps of the playback queue (tests and tools): the
  /// generation, the UIDs (host order) and the number of items.
  VelmoraError ReadQueue(uint32_t* generation, DaxArray<uint64_t>* uids, uint32_t* item_count);
  /// A copy of queue item index: 0, 118 past the end.
  VelmoraError ReadQueueItem(uint32_t index, VelmoraIAPMediaItem* out);
  /// The track metapool (not referenced; lives until Delete).
  IDaxPool* TrackPool() { return m_track_pool; }
  /// The HID object (tests and tools; null before Create).
  DaxIAP2HID* HID() { return m_hid; }

  // ---- media-library services for the other device units ----
  /// Hands the client artwork of item uid: its OnOnArtwork result; 30
  /// without a client.
  VelmoraError DeliverArtwork(uint64_t uid, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration_ms);
  /// Asks the client for item uid: its result; 30 without a client, 112
  /// when it does not look items up.
  VelmoraError GetMediaItem(uint64_t uid, IDaxIAPMediaItemList* list);
  /// Asks the client for a listing: its result; 30 without a client, 112
  /// when it does not list collections.
  VelmoraError GetCollectionListing(const VelmoraIAPCollectionListingRequest& query, IDaxIAPMediaItemList* list,
                                    uint64_t* total);
  /// Tells the client a query is no longer watched: its result; 30 without a client.
  VelmoraError StopWatching(uint32_t query_id);
  /// 0 when a client that lists collections is attached, else 113 (read
  /// from any thread without the mutex).
  VelmoraError IsCollectionListingReady();
  /// Whether library uid said it can play all songs (0 without client or
  /// for an unknown library).
  uint8_t IsPlayAllSongsCapable(const char* uid);
  /// The unique identifier of the first library of type (its text may be
  /// empty) into out: 0, 118 when there is none.
  VelmoraError GetMediaLibraryUID(uint8_t type, DaxString* out);
  /// Updates received for the first library of type (0 when none).
  uint32_t GetMediaLibraryUpdateCount(uint8_t type);
  /// Plays a collection restricted to a composer and/or genre: the
  /// client's listing of its tracks, played as a UID list.
  VelmoraError PlayRestrictedCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                        uint64_t genre, uint32_t type);

  // ---- playback operations ----
  /// code with the bits of the transport the engine runs on (USB 0x40000,
  /// Bluetooth 0x60000, Wi-Fi 0x50000, else none).
  uint32_t GetVfsType(uint32_t code);
  /// Writes item's attributes into pool in track-information order, only
  /// those it carries (the flag word first, for library items only):
  /// 0 or the first pool error.
  static VelmoraError WriteMediaItemPool(const VelmoraIAPMediaItem& item, bool library_item, IDaxPool* pool);

 private:
  struct EventTarget {
    int32_t kind;
    int32_t id;
    IDaxEventSink* sink;
  };

  /// Creates a normal mutex when status says none exists: 0, 12 on failure,
  /// 13 (taken as "exists") otherwise.
  static VelmoraError CreateMutex(pthread_mutex_t* mutex, int32_t* status);
  static void DestroyMutex(pthread_mutex_t* mutex, int32_t* status);
  /// Calls the sinks of kind (locked by the caller).
  void SignalLocked(int32_t kind, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t filter);
  /// Removes the first target of sink (locked by the caller); its kind, or
  /// -1, and its registration id in *id.
  int32_t RemoveTargetLocked(IDaxEventSink* sink, int32_t* id = nullptr);
  /// Stores text under the state mutex and tells the kind-1 targets.
  VelmoraError StoreInformation(DaxString* field, const char* text, const char* what);
  /// The engine's now-playing start and stop (not carried yet).
  VelmoraError EngineStartNowPlayingUpdates(bool queue_list);
  VelmoraError EngineStopNowPlayingUpdates();
  /// Whether the media side wants the queue list.
  bool MediaCallbackWanted();
  /// Taps a user key (a press, then a release) through the HID key
  /// events: the press error, else the release result.
  VelmoraError TapPlaybackKey(uint32_t key);
  /// Writes the library item uid into pool for GetTrackInfo: 0 when the
  /// client cannot look items up, the unknown-item flag for an item it does
  /// not know, its other errors.
  VelmoraError WriteLibraryTrackInfo(uint64_t uid, IDaxPool* pool);

  volatile int32_t m_delete_count;
  bool m_created;  ///< Create ran (Delete has work)
  DaxString m_url;
  uint16_t m_usb_vid;
  uint16_t m_usb_pid;
  DaxString m_usb_manufacturer;
  DaxString m_usb_product;
  DaxString m_usb_serial;
  IDaxPool* m_pool;  ///< one reference held
  bool m_nowplaying_allowed;
  bool m_browsing_gates_queue;
  IDaxIAPEAPActivitySink* m_eap_sink;
  IDaxIAPDeviceErrorSink* m_error_sink;
  DaxIAP2 m_engine;
  DaxIAP2NEAP* m_neap;  ///< owned
  DaxIAP2HID* m_hid;    ///< owned; made in Create

  pthread_mutex_t m_events_mutex;
  int32_t m_events_mutex_status;
  // Under m_events_mutex:
  DaxArray<EventTarget> m_targets;
  bool m_player;
  uint32_t m_npp_count;

  pthread_mutex_t m_state_mutex;
  int32_t m_state_mutex_status;
  // Under m_state_mutex:
  DaxString m_name;
  DaxString m_language;
  DaxString m_uuid;
  TimeUpdate m_time;
  bool m_carplay_valid;
  uint8_t m_carplay_status;
  bool m_usb_serial_valid;
  DaxString m_device_usb_serial;
  bool m_bt_mac_valid;
  DaxString m_device_bt_mac;
  int32_t m_repeat;
  int32_t m_shuffle;
  IDaxPool* m_track_pool;
  bool m_npu_started;
  bool m_closing = false;  ///< BeginClose was called: nothing starts any more
  bool m_uid_started;
  DaxArray<uint64_t> m_queue_uids{1};              ///< host order; never filled beside the items
  DaxArray<VelmoraIAPMediaItem> m_queue_items{1};  ///< owned items
  uint32_t m_queue_generation = 1;                 ///< changes whenever the queue is replaced or emptied
  bool m_queue_list_available = false;             ///< the device offers the queue list
  DaxString m_np_app_name;
  DaxString m_np_bundle_id;
  /// The scan key a long speed holds: 0 none, 1 next (7), 2 previous (8).
  uint32_t m_held_scan_key = 0;
  /// Releases the held scan key and forgets it (state mutex held): 0, 13
  /// without HID object, or the release's error with the key still held.
  VelmoraError ReleaseHeldScanKeyLocked();
  /// A press and release of key through the HID object (state mutex held).
  VelmoraError TapKeyLocked(uint32_t key);
  /// NextTrack and PreviousTrack: the held scan key released, then a tap.
  VelmoraError TapAfterRelease(uint32_t key);
  /// The playback queue from a UID-list or a content transfer.
  VelmoraError OnNowPlayingPlaylist_UID_List(DaxIAP2FileTransfer* transfer);
  VelmoraError OnNowPlayingPlaylist_Item_List(DaxIAP2FileTransfer* transfer);
  /// Empties both queue forms (locked by the caller).
  void EmptyQueueLocked();

  DaxSignal m_signal;

  /// Calls the media-library client through call() outside m_library_mutex,
  /// which the caller holds and holds again on return; m_callback_running
  /// makes a stop or Delete wait for the call to end.
  template <class Call>
  VelmoraError CallLibraryClient(const Call& call) {
    m_callback_running = true;
    pthread_mutex_unlock(&m_library_mutex);
    VelmoraError err = call();
    pthread_mutex_lock(&m_library_mutex);
    m_callback_running = false;
    m_library_cond.Broadcast();
    return err;
  }

  pthread_mutex_t m_library_mutex;
  int32_t m_library_mutex_status;
  DaxMonotonicCondition m_library_cond;
  // Under m_library_mutex:
  IDaxIAPMediaLibraryAccess* m_library_client;
  bool m_browsing_ready;
  bool m_info_started;
  bool m_callback_running;
  uint32_t m_library_flags = 0;  ///< bit 0 item look-ups, bit 1 listings
  /// Whether a client that lists collections is attached: written under
  /// the mutex, read by IsCollectionListingReady without it.
  uint32_t m_listing_ready = 0;
  /// A media library the device announced, in announcement order.
  struct LibraryEntry {
    DaxSharedRef<VelmoraIAPMediaLibraryInformation> info;
    bool updates_started;
    int32_t hiding_remote_items;  ///< -1 until an update carried it
    uint8_t play_all_songs_capable;
    uint32_t update_count;
    DaxSharedRef<DaxString> last_revision;  ///< null until updates started
    uint64_t item_properties;
    uint32_t playlist_properties;
    uint64_t content_properties;
  };
  uint32_t m_library_status = 0;  ///< bit 0 information paused, bit 1 updates paused
  /// The library with unique_id (under m_library_mutex), or null.
  LibraryEntry* FindLibrary(const char* unique_id);
  /// The unique identifier of the first local library (type 0), or null;
  /// under m_library_mutex, which keeps the text.
  const char* LocalLibraryLocked();
  /// Sends StartMediaLibraryUpdates for entry from its masks and revision.
  VelmoraError SendLibraryUpdatesStart(const LibraryEntry& entry, const char* revision);
  DaxArray<LibraryEntry> m_libraries{2};

 public:
  /// Number of libraries announced and kept (tests and tools).
  uint32_t LibraryCount();
  /// Whether the local library was received completely.
  bool BrowsingReady();

  // ---- browsing (DaxIAP2DeviceBrowser.cpp) ----
  /// Makes the folder's values unique and adds them to pool as its MMID
  /// list (DAXMETANAME_VFS_UPNP_MMID); ids stays as it is. Touches only its
  /// own copies and pool.
  static void GenerateUniqueIDs(const DaxArray<uint64_t>& ids, IDaxPool* pool);

 private:
  VelmoraError BrowseInto(const char* url, IDaxPool* pool, uint32_t query_id);
  VelmoraError BrowseDevice(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
  VelmoraError BrowseAudioVideoHierarchies(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
  VelmoraError BrowseHierarchy(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
  VelmoraError BrowseCategory(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
  VelmoraError BrowseListing(IDaxPool* pool, const DaxIAP2BrowseParameters& p, const DaxIAP2ListingKind& kind);
  VelmoraError BrowseNowPlaying(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
  VelmoraError BrowseNowPlayingItemList(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
  VelmoraError BrowseNowPlayingUIDList(IDaxPool* pool, const DaxIAP2BrowseParameters& p);
};

#endif  // DAX_IAP2_DEVICE_H
