#ifndef DAX_IAP1_DEVICE_H
#define DAX_IAP1_DEVICE_H

#include <pthread.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxIAP1.h"
#include "DaxIAPProtocolDevices.h"
#include "DaxString.h"
#include "IDaxEventSink.h"
#include "IDaxIAP1Owner.h"
#include "IDaxPool.h"
#include "base/DaxIAPResponseUtils.h"

/// The protocol device of an Apple device that speaks iAP1: it embeds the
/// engine, completes identification with the device's notifications, keeps
/// the device's state (names, modes, database information, the now-playing
/// track metapool) and turns what the engine reports into events for the
/// attached targets and into the sinks the device core gave it.
///
/// Threads: the device core's (Create, ReCreate, Delete and every operation,
/// under its device lock), the link's control thread (the owner operations,
/// which may send and wait), whichever link thread fails first
/// (OnDeviceError). m_events_mutex guards the target list and the sinks and
/// is held while targets are called; DeviceState's recursive mutex guards
/// its members; the browse mutex serialises database work; the artwork
/// transfer's mutex its formats. The events mutex is never held together
/// with another of the device's mutexes.
class DaxIAP1Device final : public DaxIAP1ProtocolDevice, public IDaxIAP1Owner {
 public:
  /// Event-target kinds, from the URL's "pid".
  enum TargetKind : uint32_t { kOtherTarget = 0, kDeviceTarget = 1, kNowPlayingTarget = 2 };
  /// Media type bases; the transport adds 0x40000 (USB) or 0x60000
  /// (Bluetooth).
  static constexpr uint32_t kFolderType = 0x30A00662;
  static constexpr uint32_t kTrackType = 0x30A00521;
  static constexpr uint32_t kNowPlayingEntryType = 0x30A00121;
  static constexpr uint32_t kExpansionType = 0x30A00E62;

  DaxIAP1Device();
  ~DaxIAP1Device() override;
  DaxIAP1Device(const DaxIAP1Device&) = delete;
  DaxIAP1Device& operator=(const DaxIAP1Device&) = delete;

  /// The now-playing track's state, guarded by its recursive mutex.
  class DeviceState {
   public:
    DeviceState();
    ~DeviceState();
    /// 0, 13 when created, 12, or the pool's error. options gives the
    /// repeat cycle.
    VelmoraError Create(IDaxOptions* options);
    void Delete();
    /// Item 1: the device name ("iPod v<version>" when it has none); 2:
    /// the serial number. 0 or the engine's error.
    VelmoraError RequestItem(DaxIAP1* engine, uint32_t item);
    VelmoraError UpdateiTunesInfo(DaxIAP1* engine);
    void SetSerialNumber(DaxString* serial);
    /// Writes the device's identity into entry of a listing: name, serial
    /// number, "<serial>_iAP1" as UUID, the now-playing application's texts
    /// when known and, once the database information was read, the iTunes
    /// database id, sync time and item counts (values 2 to 5).
    void WriteDeviceInfo(IDaxPool* pool, uint32_t entry);
    /// Whether the application name changed (then the pool went to the
    /// audio reader and an application event is due).
    bool UpdateNowPlayingApp(DaxIAP1* engine, const char* display_name, const char* bundle_id);
    /// The now-playing track's metapool from track; artwork (a PNG, or
    /// empty) as its image when the track has artwork.
    void UpdateNowPlaying(DaxIAP1* engine, IAP1TrackInfo* track, uint32_t flags, uint32_t index, uint32_t count,
                          const DaxArray<uint8_t>& artwork);
    /// The now-playing track's image (removed when image is empty); the
    /// pool goes to the audio reader.
    void StoreImage(DaxIAP1* engine, const DaxArray<uint8_t>& image);
    /// Clears the artwork flag (0x20) of the now-playing track's flags: its
    /// artwork did not come.
    void ClearArtworkFlag(DaxIAP1* engine);
    /// The media engine's modes: shuffle 1 off, 3 songs, 4 albums; repeat
    /// 0 off, 1 all, 2 one. Store* answer whether the mode changed.
    bool StoreShuffle(uint32_t mode);
    bool StoreRepeat(uint32_t mode);
    uint32_t Shuffle();
    uint32_t Repeat();
    bool NonAppleApplication();
    /// 0 bundle id, 1 device name, 2 serial number.
    void Text(uint32_t item, DaxString* out);
    /// A copy of the track metapool into destination (11 for null).
    VelmoraError CopyTrackPool(IDaxPool* destination);
    uint64_t DatabaseId();
    /// The database's item count of information type 2 to 5 (0 until
    /// read, and for another type).
    uint32_t ItemCount(uint32_t type);

    /// Playback speed (under the mutex): a running scan is ended first
    /// (PlayControl 7, then speed), else the command speed asks for goes
    /// with the completion. 12 reaches response when a response cannot be
    /// made.
    void SetSpeed(DaxIAP1* engine, int32_t speed, const DaxIAPResponseRef& response);
    /// A scan's end was acknowledged: when one was running, the scan state
    /// is 0 and speed goes to the device (1 to 1000 complete update at
    /// once: the end of the scan is normal play); else update gets 0.
    void ScanEnded(DaxIAP1* engine, int32_t speed, const DaxIAPResponseRef& update);
    /// The device acknowledged speed: the scan state it leaves.
    void SpeedAcknowledged(int32_t speed);
    /// 0 no scan, 1 fast forward, 2 rewind.
    uint32_t ScanState();
    /// Keys 7, 8 (scan keys), 1025 and 1026 (next repeat and shuffle mode).
    void HandleKey(DaxIAP1Device* device, uint32_t state, uint32_t key, const DaxIAPResponseRef& response);
    /// A scan key still held starts its scan: the speed to scan at (±2500,
    /// scan started set), or 0 when no key is held.
    int32_t StartKeyScan();
    /// Whether the now-playing track has a chapter record.
    bool NowPlayingHasChapters();

   private:
    volatile int32_t m_delete_count;
    pthread_mutex_t m_mutex;
    int32_t m_mutex_status;
    IDaxPool* m_track_pool;
    uint64_t m_database_id;
    uint8_t m_sync_time[5];  ///< second, minute, hour, day, month
    uint16_t m_sync_year;
    uint32_t m_item_counts[4];
    uint32_t m_scan_state;
    DaxString m_name;
    DaxString m_serial;
    DaxString m_app_name;
    DaxString m_app_bundle;
    uint8_t m_non_apple;
    uint32_t m_shuffle;
    uint32_t m_next_shuffle[5];
    uint32_t m_repeat;
    uint32_t m_next_repeat[4];
    int32_t m_scan_direction;
    uint8_t m_scan_started;
  };

  /// Who receives a copy of each image stored for the now-playing track.
  struct StoredArtwork {
    void (*deliver)(void* context, DaxArray<uint8_t>* image);
    void* context;
  };

  /// The last artwork image (PNG), keyed by its track's UID; every member
  /// under its mutex.
  class ArtworkCache {
   public:
    ArtworkCache();
    ~ArtworkCache();
    VelmoraError Create();
    /// Forgets the image and lets the mutex go.
    void Delete();
    /// No key, no image.
    void Clear();
    /// The image of key copied into out (replacing it): 0; 118 when key is
    /// 0 or another; 12 when out cannot grow.
    VelmoraError Get(uint64_t key, DaxArray<uint8_t>* out);
    /// Encodes bytes (the device's artwork) into a PNG in place, keeps a
    /// copy under key and hands another to callback (when given): 0; 11
    /// for no bytes; the encoder's failure (38 for data that are no image),
    /// the cache unchanged; 12 when the copy cannot be kept (the cache is
    /// then empty).
    VelmoraError Store(uint64_t key, DaxArray<uint8_t>* bytes, const StoredArtwork* callback);

   private:
    pthread_mutex_t m_mutex;
    int32_t m_mutex_status;
    uint64_t m_key;
    DaxArray<uint8_t> m_image;
  };

  /// The artwork formats of the device and the one artwork transfer that
  /// runs at a time, guarded by its mutex (taken before the cache's).
  /// Synchronous fetches wait on its condition for a running transfer; the
  /// asynchronous one for the now-playing track ends in
  /// OnNowPlayingCoverArt on the link's control thread.
  class ArtworkTransfer {
   public:
    ArtworkTransfer();
    ~ArtworkTransfer();
    /// cache is the device's (it outlives the transfer); callback receives
    /// each image stored for the now-playing track. 0, 13 or 12.
    VelmoraError Create(ArtworkCache* cache, const StoredArtwork& callback);
    void Delete();
    /// No transfer running, transaction id -1, no pending key, no formats;
    /// the waiters are woken.
    void Stop();
    /// Reads the device's artwork formats and keeps those of pixel format
    /// 2 or 3 (RGB 565 in either byte order), in the device's order: 0 or
    /// the engine's error.
    VelmoraError RefreshFormats(DaxIAP1* engine);
    uint32_t FormatCount();
    /// The format id to fetch track's artwork in, or -1 when there is none:
    /// among the track's own formats with images that the device also
    /// offers, else among the device's formats, the largest area, the
    /// first of equals.
    int32_t ChooseFormat(const IAP1TrackInfo& track);
    /// The now-playing track's artwork (playback index index): from the
    /// cache (0 with the PNG in out), or a transfer started (0, out empty;
    /// the image comes through OnNowPlayingCoverArt). 25 when this track's
    /// artwork is already on its way (it reaches the now-playing track when
    /// it comes); 0 with out empty when no format fits.
    VelmoraError GetArtworkNPAsync(DaxIAP1* engine, const IAP1TrackInfo& track, uint32_t index,
                                   DaxArray<uint8_t>* out, DaxIAPResponseFactory* factory);
    /// Synchronous fetches into out (the PNG): by UID (120 without a usable
    /// format), by database index, by playback index. 0 with out empty when
    /// no format fits the track; the engine's or the factory's error; the
    /// cache's Store failure (38 for data that are no image) with out
    /// empty.
    VelmoraError GetArtworkUIDSync(DaxIAP1* engine, uint64_t uid, DaxArray<uint8_t>* out,
                                   DaxIAPResponseFactory* factory);
    VelmoraError GetArtworkDBSync(DaxIAP1* engine, const IAP1TrackInfo& track, uint32_t index,
                                  DaxArray<uint8_t>* out, DaxIAPResponseFactory* factory);
    VelmoraError GetArtworkPBSync(DaxIAP1* engine, const IAP1TrackInfo& track, uint32_t index,
                                  DaxArray<uint8_t>* out, DaxIAPResponseFactory* factory);
    /// Aborts a running asynchronous transfer (the now-playing track has no
    /// artwork).
    void CancelAsync(DaxIAP1* engine);
    /// Ends the asynchronous transfer whose data (or failure) arrived:
    /// whether transaction_id is the running one's, with its key in *key.
    /// Another id changes nothing.
    bool FinishAsync(int32_t transaction_id, uint64_t* key);
    /// The callback for images of the now-playing track.
    const StoredArtwork* Callback() const { return &m_callback; }

   private:
    enum SyncKind { kByUID, kByDatabase, kByPlayback };
    VelmoraError FetchSync(DaxIAP1* engine, SyncKind kind, const IAP1TrackInfo* track, uint64_t key,
                           uint32_t index, DaxArray<uint8_t>* out, DaxIAPResponseFactory* factory);
    /// ChooseFormat with the mutex held.
    int32_t ChooseFormatLocked(const IAP1TrackInfo& track);
    /// Asks the device to drop the running transfer and forgets it (mutex
    /// held): 0 or the abort's error.
    VelmoraError AbortLocked(DaxIAP1* engine);
    /// No transfer, no key, flags cleared, waiters woken (mutex held).
    void ResetLocked();
    /// Waits (mutex held) until pred is false; a wait that outlasts the
    /// bound gives up on a running asynchronous transfer, whose data the
    /// device never sent.
    template <typename Pred>
    void WaitWhile(DaxIAP1* engine, Pred pred);

    pthread_mutex_t m_mutex;
    int32_t m_mutex_status;
    pthread_cond_t m_cond;
    int32_t m_cond_status;
    ArtworkCache* m_cache;
    StoredArtwork m_callback;
    DaxArray<IAP1ArtworkFormat> m_formats;
    int32_t m_transaction_id;
    uint32_t m_command;  ///< the running transfer's (0x0010 or 0x004E)
    uint64_t m_pending_key;
    uint8_t m_running;
    uint8_t m_async;
    uint8_t m_deliver_np;
  };

  /// The podcast episodes and audiobooks of the device by name, with the
  /// indices that select them through their podcast or audiobook: track
  /// lists of the multimedia passes 2 and 3 number tracks in the plain
  /// track category, and the cache puts these indices in their place. Built
  /// by the first such listing, valid until a playlist listing (pass 4).
  /// Its mutex comes before the device's browse mutex.
  class IndexingCache {
   public:
    IndexingCache();
    ~IndexingCache();
    /// 0; 13 when the mutex exists; 12 when it cannot be made.
    VelmoraError Create(DaxIAP1* engine);
    void Delete();
    /// After pass's listing in pool: passes 2 and 3 get the indices of
    /// their podcast episodes and audiobooks (the cache built first when
    /// not valid), pass 4 clears the cache. 0, or the build's failure.
    VelmoraError FixIAP1Indices(const DaxString& url, uint32_t pass, IDaxPool* pool, pthread_mutex_t* browse_mutex,
                                DaxString* selection, DaxIAPResponseFactory* factory);
    /// Walks the device's podcasts and audiobooks (cache mutex held; takes
    /// browse_mutex, and forgets the remembered selection it changes).
    VelmoraError CreateCache(const DaxString& url, pthread_mutex_t* browse_mutex, DaxString* selection,
                             DaxIAPResponseFactory* factory);
    VelmoraError ClearCache();
    bool Valid();

   private:
    /// One name and its key: (podcast << 32) + episode, or the audiobook
    /// index; kept in ascending key order, each key once.
    struct Entry {
      int64_t key;
      DaxString name;
    };
    /// Puts name under key (replace: an existing key takes it, else keeps
    /// its own): 0 or 12.
    static VelmoraError Put(DaxArray<Entry>* map, int64_t key, DaxString* name, bool replace);
    VelmoraError BuildLocked(DaxIAPResponseFactory* factory);

    volatile int32_t m_delete_count;
    pthread_mutex_t m_mutex;
    int32_t m_mutex_status;
    DaxIAP1* m_engine;
    uint32_t m_valid;
    DaxArray<Entry> m_episodes;
    DaxArray<Entry> m_audiobooks;
  };

  /// The flags of a track's capability bits and title.
  static uint32_t ComputeTrackFlags(uint32_t capabilities, const char* title);
  /// Writes a track's attributes into pool (its update opened by the
  /// caller). now_playing adds index + 1 and the count (both 0 for a
  /// non-Apple application; the count only when not 0xFFFFFFFF).
  static void FillTrackMetapool(IDaxPool* pool, const IAP1TrackInfo& track, uint32_t* flags, uint32_t index,
                                uint32_t count, bool non_apple, bool now_playing);

  // DaxIAP1ProtocolDevice.
  void Release() override;
  VelmoraError Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                      const DaxIAPComponents& components, IDaxOptions* options) override;
  VelmoraError ReCreate(const char* url, DaxIAPOpenParameters& params) override;
  /// Once per Create; later calls log "redundant". Every target gets event
  /// 15 with 30. 0.
  VelmoraError Delete();
  VelmoraError StopBluetoothConnectionUpdates() override;
  /// The engine's notification-offs, each waiting at most 1 s.
  VelmoraError SwitchNotificationsOff() override;
  VelmoraError Browse(const char* url, IDaxPool** listing, DaxIAPResponseFactory* factory) override;
  VelmoraError GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                            DaxIAPResponseFactory* factory) override;
  VelmoraError GetContainerInfo(const char* url, int32_t* container) override;
  VelmoraError StartUSBDeviceModeAudio() override;
  VelmoraError AttachEvents(const char* url, IDaxEventSink* target) override;
  VelmoraError DetachEvents(IDaxEventSink* target) override;
  VelmoraError HasChapters() override;
  VelmoraError Play(const char* url, DaxIAPResponseFactory* factory) override;
  VelmoraError Stop(DaxIAPResponseFactory* factory) override;
  void Seek(uint32_t position_ms, const DaxIAPResponseRef& response) override;
  void SeekChapter(uint32_t chapter, const DaxIAPResponseRef& response) override;
  void SetSpeed(int32_t speed, const DaxIAPResponseRef& response) override;
  void NextTrack(const DaxIAPResponseRef& response) override;
  void PreviousTrack(const DaxIAPResponseRef& response) override;
  void PlayNowPlayingIndex(uint32_t index, const DaxIAPResponseRef& response) override;
  void KeyUserEvent(uint32_t state, uint32_t key, uint32_t value, const DaxIAPResponseRef& response) override;
  void RefreshKeyUserEvents(const DaxIAPResponseRef& response) override;
  VelmoraError GetAudiobookSpeed(int32_t* permille) override;
  void SetAudiobookSpeed(int32_t permille, const DaxIAPResponseRef& response) override;
  void ScanForward(const DaxIAPResponseRef& response) override;
  void ScanBackwards(const DaxIAPResponseRef& response) override;
  VelmoraError Select(const char* url, const VelmoraTrackSelection* selection, DaxIAPResponseFactory* factory) override;
  /// PlayControl 14, waited for.
  VelmoraError ResumeDefaultPlayback() override;
  VelmoraError RequestAppLaunch(const char* bundle_id, uint32_t option) override;
  void SetRepeat(int32_t mode, const DaxIAPResponseRef& response) override;
  void SetShuffle(int32_t mode, const DaxIAPResponseRef& response) override;
  VelmoraError GetRepeat(int32_t* mode) override;
  VelmoraError GetShuffle(int32_t* mode) override;
  VelmoraError SendEAPData(uint16_t session, const uint8_t* bytes, size_t size) override;
  VelmoraError AcceptEAPSession(uint16_t session, uint16_t transaction_id) override;
  VelmoraError RemoveEAPSession(uint16_t session, uint16_t transaction_id) override;
  VelmoraError PlayUIDSelection(const VelmoraIAPUIDList* uids, uint32_t index, DaxIAPResponseFactory* factory) override;
  VelmoraError SendLocationInformation(const VelmoraIAPLocationInformation* record) override;
  VelmoraError SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) override;
  VelmoraError BluetoothComponentInformation(uint32_t count,
                                             const VelmoraIAPBluetoothComponentInformation* records) override;
  VelmoraError StartBluetoothConnectionUpdates() override;
  VelmoraError TriggerLocCallback() override;

  // IDaxIAP1Owner (the engine's threads).
  VelmoraError OnDeviceError(VelmoraError error) override;
  VelmoraError OnNowPlayingAppName(const char* display_name, const char* bundle_id) override;
  VelmoraError OnShuffleModeChanged(uint8_t value) override;
  VelmoraError OnRepeatModeChanged(uint8_t value) override;
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record) override;
  VelmoraError OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& data) override;
  VelmoraError OnNowPlayingTrackIndex(uint32_t index, uint32_t* count) override;
  VelmoraError OnNowPlayingCoverArt(DaxArray<uint8_t>* data, int32_t transaction_id) override;
  VelmoraError OnNowPlayingPlaylistChanged() override;
  VelmoraError OnDatabaseChanged() override;

  /// Walks the device's database selection to path (a "ctx" value) unless
  /// it is the one walked last: 1 for a hierarchy root, 0 for a path that
  /// ends in a category (also when an index on the way is out of range:
  /// the device then lists what it holds), or an error code. Browse mutex
  /// held.
  VelmoraError SelectHierarchies(const char* path, DaxIAPResponseFactory* factory);
  /// Multimedia pass pass (1 to 8) of url into pool; 11 for another.
  VelmoraError BrowseMMTracks(const DaxString& url, uint32_t pass, IDaxPool* pool, DaxIAPResponseFactory* factory);
  /// 1 when the device's database may be indexed by the front end, else 0.
  uint32_t MayBeIndexed();

  /// For the device's tests: the engine, the state and the artwork.
  DaxIAP1& Engine() { return m_engine; }
  DeviceState& State() { return m_state; }
  ArtworkTransfer& Artwork() { return m_artwork_transfer; }
  ArtworkCache& ArtworkImages() { return m_artwork_cache; }
  DaxIAPResponseManager& Responses() { return m_responses; }
  IndexingCache& Indexing() { return m_indexing_cache; }
  pthread_mutex_t* BrowseMutex() { return &m_browse_mutex; }
  bool MediaEngineEnabled() const { return m_media_engine_enabled != 0; }

 private:
  /// One page of a listing, from a folder URL.
  struct BrowseRequest {
    uint32_t start;  ///< zero-based first entry
    uint32_t count;  ///< 0xFFFFFFFF: all
    DaxString expand;
    uint32_t expand_type;
    uint32_t item_flags;  ///< 0xFFFFFFFF: none to pass on
  };
  VelmoraError BrowseDevice(IDaxPool* pool);
  VelmoraError BrowseNowPlaying(IDaxPool* pool, const BrowseRequest& request, DaxIAPResponseFactory* factory);
  VelmoraError BrowseAudioVideoHierarchies(IDaxPool* pool, const BrowseRequest& request);
  VelmoraError BrowseRoot(IDaxPool* pool, const BrowseRequest& request, const DaxString& path,
                          DaxIAPResponseFactory* factory);
  VelmoraError BrowseCategory(IDaxPool* pool, const BrowseRequest& request, const DaxString& path,
                              DaxIAPResponseFactory* factory);
  VelmoraError BrowseExpansion(IDaxPool* pool, const BrowseRequest& request, const DaxString& path,
                               const char* group_name, uint32_t child, uint32_t* entries);
  /// GetTrackInfo of a track in the database (category c of ctx, record
  /// record); browse mutex not held.
  VelmoraError DatabaseTrackInfo(const DaxString& ctx, uint32_t category, uint32_t record, uint32_t item_flags,
                                 bool artwork, DaxIAPTrackInfo* info, IDaxPool* pool, DaxIAPResponseFactory* factory);
  /// Browse with a pool to write into (browse mutex not held).
  VelmoraError BrowseInto(const DaxString& url, IDaxPool* pool, DaxIAPResponseFactory* factory);
  /// The Extended lingo's database capabilities: hierarchies (option bit 0
  /// or a version above 1.10) and track titles with UIDs (bit 1 or above
  /// 1.12).
  bool HasDBHierarchies();
  bool HasTrackTitles();
  struct EventTarget {
    uint32_t kind;
    IDaxEventSink* target;
  };
  VelmoraError CompleteIdentification();
  /// The remote-event mask the device's kind asks for.
  uint32_t RemoteEventMask();
  /// Delivers code with param to the targets of kind (under the events
  /// mutex).
  void Deliver(uint32_t kind, uint32_t code, uint32_t param);
  /// A type base with the transport's addition.
  uint32_t MediaType(uint32_t base);
  /// Seek's and SeekChapter's check of the Display Remote lingo: false
  /// (response completed with 162) when it is too old to set positions.
  bool CanSetPositions(const char* operation, const DaxIAPResponseRef& response);
  /// SetRepeat (repeat) or SetShuffle with the media engine's mode.
  void SetMode(bool repeat, int32_t mode, const DaxIAPResponseRef& response);
  VelmoraError WaitFor(const char* operation, bool play_control, const char* bundle_id, uint32_t option);
  /// The stored-artwork callback: image into the now-playing track.
  static void DeliverNowPlayingImage(void* device, DaxArray<uint8_t>* image);

  volatile int32_t m_delete_count;
  pthread_mutex_t m_events_mutex;
  int32_t m_events_mutex_status;
  DaxArray<EventTarget> m_targets;
  DaxString m_url;
  DaxIAPResponseManager m_responses;
  DaxIAPOpenCompletion* m_completion;
  IDaxIAPEAPActivitySink* m_eap_sink;
  IDaxIAPDeviceErrorSink* m_error_sink;
  uint8_t m_media_engine_enabled;
  DaxString m_usb_manufacturer;
  DaxString m_usb_product;
  DaxString m_usb_serial;
  ArtworkCache m_artwork_cache;
  ArtworkTransfer m_artwork_transfer;
  DeviceState m_state;
  IndexingCache m_indexing_cache;
  pthread_mutex_t m_browse_mutex;
  int32_t m_browse_mutex_status;
  DaxString m_selection;  ///< under m_browse_mutex
  DaxIAP1 m_engine;
};

#endif  // DAX_IAP1_DEVICE_H
