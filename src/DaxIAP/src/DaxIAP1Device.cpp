/*
 * Keeps the state of one connected iAP1 device and turns what its protocol engine reports into
 * metadata, artwork and events for attached sinks. Create builds locks, state, cache and transfer
 * before it starts the engine and identifies the device; afterwards the engine calls the On...
 * methods, which update DeviceState, write its track pool through the engine and deliver events.
 * Images pass from ArtworkTransfer through ArtworkCache, which encodes them, into that same pool.
 * Locks nest in the order transfer, cache, state. Delete ends the engine before it takes down what
 * the callbacks use.
 */
#include "DaxIAP1Device.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "DaxAtomic.h"
#include "DaxMetaNames.h"
#include "DaxOptionNames.h"
#include "base/DaxIAPLocationInfo.h"
#include "DaxIAP1Artwork.h"
#include "transport/DaxIAPTransport.h"

namespace {

const DaxLogEx::Description kIAP1DeviceLogDescription = {"Velmora/iAP/iAP1/device", "DaxIAP1Device", 0};
const DaxLogEx::Logger s_iap1_device_log(kIAP1DeviceLogDescription);

// Event codes handed to the attached sinks. The first parameter carries the error, the new shuffle
// or repeat mode, 0 for metadata and 3 for a database change.
constexpr uint32_t kIAP1DeviceErrorEvent = 15;
constexpr uint32_t kIAP1DeviceMetadataEvent = 21;
constexpr uint32_t kIAP1DeviceShuffleEvent = 37;
constexpr uint32_t kIAP1DeviceRepeatEvent = 38;
constexpr uint32_t kIAP1DeviceDatabaseEvent = 75;
// ANDed with the events the device says it supports, so an event is switched on when both sides
// have it: a device reporting 0xFF gets 0x3C.
constexpr uint64_t kIAP1DeviceEventMask = 0x1AAE3C;
// Result of OnEAPSessionActivity when Create was given no sink for accessory sessions.
constexpr VelmoraError kIAP1DeviceNoEAPSink = 113;
/// Artwork: the lingo and command a now-playing transfer is aborted by, the
/// answer of a fetch without any usable format, the result of a transfer
/// another request superseded, and how long a fetch waits for the running
/// transfer before it gives up an asynchronous one.
constexpr uint32_t kIAP1ArtworkLingo = 4;
/// Capability bit 2 of a track: it has artwork; the track flags carry it
/// as 0x20 (value 4 there is a podcast episode's type).
constexpr uint32_t kIAP1DeviceHasArtwork = 0x4;
constexpr uint32_t kIAP1DeviceArtworkFlag = 0x20;
/// How long each notification-off of the close waits for its answer: the
/// transport goes right after, a silent device must not hold the close.
constexpr int32_t kIAP1DeviceCloseCommandMs = 1000;
// The command a transfer was sent as, which its abort has to name again: the first for fetches by
// playback index, the second for fetches by UID or database index.
constexpr uint32_t kIAP1ArtworkNPCommand = 0x0010;
constexpr uint32_t kIAP1ArtworkDataCommand = 0x004E;
constexpr VelmoraError kIAP1ArtworkNoFormat = 120;
constexpr VelmoraError kIAP1ArtworkOnItsWay = 25;
constexpr VelmoraError kIAP1ArtworkSuperseded = 19;
constexpr int kIAP1ArtworkWaitSeconds = 30;
/// Chapter times go into the chapter record in units of 1/70,560,000 s.
constexpr uint64_t kIAP1DeviceChapterUnitsPerMs = 70560;

// A status of 0 means the mutex is live. A second creation is then refused with
// DAXERR_NOT_AVAILABLE, because initialising a mutex that threads may hold is undefined. The
// status doubles as the "is this object usable" test in the methods below.
VelmoraError IAP1DeviceCreateMutex(pthread_mutex_t* mutex, int32_t* status, bool recursive) {
  if (*status == 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  *status = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return *status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

// Destroys a live mutex and sets the status back to -1, so repeated calls do nothing and a later
// create works again. No thread may hold the mutex here.
void IAP1DeviceDestroyMutex(pthread_mutex_t* mutex, int32_t* status) {
  if (*status == 0) pthread_mutex_destroy(mutex);
  *status = -1;
}

/// Sets key (index) to text, or removes it when the text is empty.
void IAP1DeviceSetText(IDaxPool* pool, const char* key, uint32_t index, const DaxString& text) {
  // Removing the item matters as much as setting it: the pool is reused from track to track, and a
  // text left alone would be the previous track's.
  if (text.empty())
    pool->RemoveItem(key, index);
  else
    pool->AddString(key, index, text.c_str());
}

// Zero stands for "not known" and removes the item, so a reader of the pool cannot tell a rating
// or play count of 0 from a missing one.
void IAP1DeviceSetNumber(IDaxPool* pool, const char* key, uint32_t value) {
  if (value)
    pool->AddUint32(key, 0, value);
  else
    pool->RemoveItem(key, 0);
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00
// 00.
void IAP1DeviceWriteLE(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// ---- DeviceState ----

DaxIAP1Device::DeviceState::DeviceState()
    : m_delete_count(0),
      m_mutex_status(-1),
      m_track_pool(nullptr),
      m_database_id(0),
      m_sync_time{0, 0, 0, 0, 0},
      m_sync_year(0),
      m_item_counts{0, 0, 0, 0},
      m_scan_state(0),
      m_non_apple(0),
      m_shuffle(1),
      m_next_shuffle{3, 3, 1, 1, 1},
      m_repeat(0),
      m_next_repeat{1, 2, 0, 2},
      m_scan_direction(0),
      m_scan_started(0) {}

// Does nothing more when Delete already ran, since the delete count is then above 0.
DaxIAP1Device::DeviceState::~DeviceState() { Delete(); }

// Starts a new life of the state: the delete count goes back to 0 so that the next Delete does its
// work again. It needs a Delete between two calls, otherwise the mutex helper refuses.
VelmoraError DaxIAP1Device::DeviceState::Create(IDaxOptions* options) {
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DeviceState::Create() count = %d", static_cast<void*>(this),
         old);
  VelmoraError err = IAP1DeviceCreateMutex(&m_mutex, &m_mutex_status, true);
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DeviceState::Create: Error allocating threading resources: %e",
           static_cast<void*>(this), err);
    return err;
  }
  pthread_mutex_lock(&m_mutex);
  // Drops a pool still held before its pointer is overwritten, so that the reference is not lost.
  if (m_track_pool) m_track_pool->Release();
  m_track_pool = nullptr;
  err = DaxCreatePool(&m_track_pool);
  // The mutex stays live on this path; the Delete that follows destroys it.
  if (err) {
    pthread_mutex_unlock(&m_mutex);
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->DeviceState::Create: error creating pool: %e",
           static_cast<void*>(this), err);
    return err;
  }
  m_database_id = 0;
  memset(m_sync_time, 0, sizeof m_sync_time);
  m_sync_year = 0;
  memset(m_item_counts, 0, sizeof m_item_counts);
  m_scan_state = 0;
  m_name.clear();
  m_serial.clear();
  m_app_name.clear();
  m_app_bundle.clear();
  m_non_apple = 0;
  // Mode 1 is what OnShuffleModeChanged stores for the device's value 0, so a device that first
  // reports 0 causes no change event.
  m_shuffle = 1;
  m_repeat = 0;
  m_scan_direction = 0;
  m_scan_started = 0;
  // Repeat cycle 1: off, one, all; otherwise off, all, one.
  int64_t cycle = options ? options->GetOptionInt(DAXOPTION_IAP_REPEAT_CYCLE, 0) : 0;
  // Each table is indexed by the current mode and gives the next one, with 0 off, 1 all and 2 one.
  // The first runs 0, 2, 1 and back to 0; the second runs 0, 1, 2 and back to 0.
  static const uint32_t kIAP1DeviceCycleOne[4] = {2, 0, 1, 0};
  static const uint32_t kIAP1DeviceCycleAll[4] = {1, 2, 0, 2};
  memcpy(m_next_repeat, cycle == 1 ? kIAP1DeviceCycleOne : kIAP1DeviceCycleAll, sizeof m_next_repeat);
  pthread_mutex_unlock(&m_mutex);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DeviceState::Create() successful", static_cast<void*>(this));
  return DAX_OK;
}

// The counter lets the first call after a Create do the work and turns the others, the
// destructor's included, into no-ops even if they come from another thread.
void DaxIAP1Device::DeviceState::Delete() {
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  if (old != 0) return;
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DeviceState::Delete() count = %d", static_cast<void*>(this),
         old);
  // Without a live mutex Create did not get as far as the pool, so there is nothing to release.
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  m_scan_started = 0;
  m_shuffle = 1;
  m_non_apple = 0;
  m_repeat = 0;
  m_scan_direction = 0;
  m_name.clear();
  m_serial.clear();
  m_app_name.clear();
  m_app_bundle.clear();
  m_scan_state = 0;
  m_database_id = 0;
  memset(m_item_counts, 0, sizeof m_item_counts);
  if (m_track_pool) m_track_pool->Release();
  m_track_pool = nullptr;
  pthread_mutex_unlock(&m_mutex);
  // Comes after the unlock, because destroying a locked mutex is undefined. From here on the
  // status makes the other methods return their defaults.
  IAP1DeviceDestroyMutex(&m_mutex, &m_mutex_status);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DeviceState::Delete() returns", static_cast<void*>(this));
}

// Item 1 is the name and item 2 the serial number; other items are accepted and ignored. The
// device is asked before the lock is taken, so readers of the state do not wait for its answer.
VelmoraError DaxIAP1Device::DeviceState::RequestItem(DaxIAP1* engine, uint32_t item) {
  if (item == 0) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->DeviceState::RequestItem: invalid item APP_BUNDLE requested", static_cast<void*>(this));
    return DAX_OK;
  }
  if (item > 2 || m_mutex_status != 0) return DAX_OK;
  DaxString text;
  VelmoraError err = item == 1 ? engine->RequestIpodName(&text) : engine->RequestiPodSerialNum(&text);
  if (err) return err;
  // A device without a name is shown by its software version instead, for example "iPod v4.2" for
  // version "4.2". An empty serial number is stored as it is.
  if (item == 1 && text.empty()) {
    DaxString version;
    engine->GetiPodSoftwareVersionString(&version);
    text.format("iPod v%s", version.c_str());
  }
  pthread_mutex_lock(&m_mutex);
  (item == 1 ? m_name : m_serial).swap(text);
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Takes the text by swapping: the caller's string holds the previous serial number afterwards.
void DaxIAP1Device::DeviceState::SetSerialNumber(DaxString* serial) {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  m_serial.swap(*serial);
  pthread_mutex_unlock(&m_mutex);
}

VelmoraError DaxIAP1Device::DeviceState::UpdateiTunesInfo(DaxIAP1* engine) {
  IAP1DBiTunesInfo info;
  // Starts from zeros, so whatever the engine does not fill reads as 0, and a database id of 0
  // counts as "none" in WriteDeviceInfo.
  memset(&info, 0, sizeof info);
  VelmoraError err = engine->GetDBiTunesInfo(&info);
  if (err) return err;
  if (m_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_mutex);
  m_database_id = info.type0;
  memcpy(m_sync_time, info.type1_bytes, sizeof m_sync_time);
  m_sync_year = info.type1_value;
  // The counts of item types 2 to 5 land at indexes 0 to 3; ItemCount and WriteDeviceInfo undo
  // that shift of 2.
  memcpy(m_item_counts, info.types2to5, sizeof m_item_counts);
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Copies the cached identity into the caller's pool under the lock, so name, serial number and
// application belong to the same moment. A null pool or a deleted state writes nothing.
void DaxIAP1Device::DeviceState::WriteDeviceInfo(IDaxPool* pool, uint32_t entry) {
  if (!pool || m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  pool->AddString(DAXMETANAME_VFS_NAME, entry, m_name.c_str());
  pool->AddString(DAXMETANAME_DEVICE_IDENTIFICATION, entry, m_serial.c_str());
  DaxString uuid;
  // The UUID is derived from the serial number, so it stays the same for a device across
  // connections: serial "ABC" gives "ABC_iAP1".
  uuid.format("%s_iAP1", m_serial.c_str());
  pool->AddString(DAXMETANAME_VFS_UUID, entry, uuid.c_str());
  if (!m_app_name.empty()) pool->AddString(DAXMETANAME_NOWPLAYING_APP_DISPLAY_NAME, entry, m_app_name.c_str());
  if (!m_app_bundle.empty()) pool->AddString(DAXMETANAME_NOWPLAYING_APP_BUNDLE_NAME, entry, m_app_bundle.c_str());
  // An id of 0 means no iTunes information was read; the sync time and the counts would be
  // meaningless zeros and are left out.
  if (m_database_id != 0) {
    pool->AddUint64(DAXMETANAME_VFS_IAP1_ITUNES_DATABASE_ID, 0, m_database_id);
    char sync[32];
    // The time bytes are kept in the order second, minute, hour, day, month, hence the falling
    // indexes. Bytes 5, 30, 14, 9, 3 with the year 2012 give "2012-03-09T14:30:05".
    snprintf(sync, sizeof sync, "%04u-%02u-%02uT%02u:%02u:%02u", m_sync_year, m_sync_time[4], m_sync_time[3],
             m_sync_time[2], m_sync_time[1], m_sync_time[0]);
    pool->AddString(DAXMETANAME_VFS_IAP1_ITUNES_SYNC_TIME, 0, sync);
    // The item type itself, 2 to 5, serves as the index in the pool.
    for (uint32_t i = 0; i < 4; ++i) pool->AddUint32(DAXMETANAME_VFS_IAP1_ITUNES_ITEM_COUNT, 2 + i, m_item_counts[i]);
  }
  pthread_mutex_unlock(&m_mutex);
}

// A null argument means "not reported" and leaves the stored text alone. The result tells the
// caller whether anything changed, so that repeated reports of the same application raise no
// event.
bool DaxIAP1Device::DeviceState::UpdateNowPlayingApp(DaxIAP1* engine, const char* display_name, const char* bundle_id) {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  // Both comparisons are made before either text is overwritten, and each text is then updated by
  // itself.
  bool display_changed = display_name && m_app_name.cmp(display_name) != 0;
  bool bundle_changed = bundle_id && m_app_bundle.cmp(bundle_id) != 0;
  bool changed = false;
  if (display_changed) {
    m_app_name.assign(display_name);
    if (m_track_pool) m_track_pool->AddString(DAXMETANAME_NOWPLAYING_APP_DISPLAY_NAME, 0, display_name);
    changed = true;
  }
  if (bundle_changed) {
    m_app_bundle.assign(bundle_id);
    // Another application's track list is not the device's: nothing of the
    // previous track stays.
    if (strncmp(bundle_id, "com.apple.", 10) != 0) {
      if (m_track_pool) m_track_pool->ResetItems();
      // From now on UpdateNowPlaying passes this to FillTrackMetapool, which writes 0 for the
      // track index and the playlist count. The prefix is compared with its final dot, so
      // "com.apple.x" is Apple's and "com.applex" is not.
      m_non_apple = 1;
    } else {
      m_non_apple = 0;
    }
    if (m_track_pool) m_track_pool->AddString(DAXMETANAME_NOWPLAYING_APP_BUNDLE_NAME, 0, bundle_id);
    changed = true;
  }
  // The pool is handed over with the lock still held, so no other method here changes it while the
  // engine reads it.
  if (changed) engine->WriteTrackPool(m_track_pool);
  pthread_mutex_unlock(&m_mutex);
  return changed;
}

void DaxIAP1Device::DeviceState::UpdateNowPlaying(DaxIAP1* engine, IAP1TrackInfo* track, uint32_t flags,
                                                  uint32_t index, uint32_t count, const DaxArray<uint8_t>& artwork) {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  if (m_track_pool) {
    // The image and the track's fields are changed inside one begin/end pair, and the engine gets
    // the pool after the pair is closed.
    m_track_pool->BeginChanges();
    // An image is set only if the track claims artwork and the bytes are at hand. In the other
    // cases the old image is removed, or the new track would show the previous cover; a late image
    // comes in through StoreImage.
    if ((track->capabilities & kIAP1DeviceHasArtwork) && artwork.length())
      m_track_pool->AddData(DAXMETANAME_IMAGE, 0, artwork.data(), artwork.length(), DAX_POOL_BINARY);
    else
      m_track_pool->RemoveKey(DAXMETANAME_IMAGE);
    // The flags go by address because a track without a title has them set to 0.
    FillTrackMetapool(m_track_pool, *track, &flags, index, count, m_non_apple != 0, true);
    m_track_pool->EndChanges();
    engine->WriteTrackPool(m_track_pool);
  }
  pthread_mutex_unlock(&m_mutex);
}

// Replaces just the image and leaves the track's texts alone; empty bytes remove it. It is reached
// from ArtworkCache::Store with the cache's mutex held, and that mutex is not recursive, so
// nothing here may call back into the cache.
void DaxIAP1Device::DeviceState::StoreImage(DaxIAP1* engine, const DaxArray<uint8_t>& image) {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  if (m_track_pool) {
    m_track_pool->BeginChanges();
    if (image.length())
      m_track_pool->AddData(DAXMETANAME_IMAGE, 0, image.data(), image.length(), DAX_POOL_BINARY);
    else
      m_track_pool->RemoveKey(DAXMETANAME_IMAGE);
    m_track_pool->EndChanges();
    engine->WriteTrackPool(m_track_pool);
  }
  pthread_mutex_unlock(&m_mutex);
}

// Used when a promised image does not arrive: flags 0x21 become 0x01, so readers no longer expect
// artwork. The pool's other items stay.
void DaxIAP1Device::DeviceState::ClearArtworkFlag(DaxIAP1* engine) {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  if (m_track_pool) {
    m_track_pool->BeginChanges();
    uint32_t flags = 0;
    // Without a flags item nothing is added; a pool that describes no track stays that way.
    if (m_track_pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, &flags) == DAX_OK)
      m_track_pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, flags & ~kIAP1DeviceArtworkFlag);
    m_track_pool->EndChanges();
    engine->WriteTrackPool(m_track_pool);
  }
  pthread_mutex_unlock(&m_mutex);
}

// Compares and stores under one lock, so of two threads reporting the same new mode just one is
// told of the change and sends the event.
bool DaxIAP1Device::DeviceState::StoreShuffle(uint32_t mode) {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  bool changed = m_shuffle != mode;
  m_shuffle = mode;
  pthread_mutex_unlock(&m_mutex);
  return changed;
}

// Works like StoreShuffle: the result decides whether OnRepeatModeChanged delivers an event.
bool DaxIAP1Device::DeviceState::StoreRepeat(uint32_t mode) {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  bool changed = m_repeat != mode;
  m_repeat = mode;
  pthread_mutex_unlock(&m_mutex);
  return changed;
}

uint32_t DaxIAP1Device::DeviceState::Shuffle() {
  // The answer after Delete or before Create is the same default that Create sets.
  if (m_mutex_status != 0) return 1;
  pthread_mutex_lock(&m_mutex);
  uint32_t v = m_shuffle;
  pthread_mutex_unlock(&m_mutex);
  return v;
}

uint32_t DaxIAP1Device::DeviceState::Repeat() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t v = m_repeat;
  pthread_mutex_unlock(&m_mutex);
  return v;
}

// Tells whether the last reported bundle id lacked Apple's prefix; it is false until a bundle id
// has been reported.
bool DaxIAP1Device::DeviceState::NonAppleApplication() {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  bool v = m_non_apple != 0;
  pthread_mutex_unlock(&m_mutex);
  return v;
}

// Valid types are 2 to 5 and map to indexes 0 to 3, so type 4 reads index 2. The range test comes
// first because type - 2 would wrap around for 0 and 1.
uint32_t DaxIAP1Device::DeviceState::ItemCount(uint32_t type) {
  if (m_mutex_status != 0 || type < 2 || type > 5) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t count = m_item_counts[type - 2];
  pthread_mutex_unlock(&m_mutex);
  return count;
}

// Item 0 is the bundle id, 1 the name, 2 the serial number. The output is emptied first, so an
// unknown item or a deleted state yields an empty text, not the caller's old one.
void DaxIAP1Device::DeviceState::Text(uint32_t item, DaxString* out) {
  out->clear();
  if (m_mutex_status != 0 || item > 2) return;
  pthread_mutex_lock(&m_mutex);
  out->assign(item == 0 ? m_app_bundle : item == 1 ? m_name : m_serial);
  pthread_mutex_unlock(&m_mutex);
}

// Merges under the lock, so the destination cannot get half of one track and half of the next.
// With no pool it reports DAX_OK and leaves the destination as it was.
VelmoraError DaxIAP1Device::DeviceState::CopyTrackPool(IDaxPool* destination) {
  if (!destination) return DAXERR_INVALID_ARG;
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = m_track_pool ? destination->Merge(m_track_pool) : DAX_OK;
  pthread_mutex_unlock(&m_mutex);
  return err;
}

// A result of 0 means that no database id is known.
uint64_t DaxIAP1Device::DeviceState::DatabaseId() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  uint64_t v = m_database_id;
  pthread_mutex_unlock(&m_mutex);
  return v;
}

// ---- ArtworkCache, ArtworkTransfer ----

DaxIAP1Device::ArtworkCache::ArtworkCache() : m_mutex_status(-1), m_key(0), m_image(1) {}
DaxIAP1Device::ArtworkCache::~ArtworkCache() { Delete(); }
// The cache holds a single image under its key, with key 0 for "empty". Its mutex is not
// recursive, which binds the callback that Store runs under it.
VelmoraError DaxIAP1Device::ArtworkCache::Create() { return IAP1DeviceCreateMutex(&m_mutex, &m_mutex_status, false); }

// Clear takes the lock itself, so it has to run before the mutex goes.
void DaxIAP1Device::ArtworkCache::Delete() {
  Clear();
  IAP1DeviceDestroyMutex(&m_mutex, &m_mutex_status);
}

void DaxIAP1Device::ArtworkCache::Clear() {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  m_key = 0;
  m_image.clear();
  pthread_mutex_unlock(&m_mutex);
}

// Key 0 is refused although an empty cache carries it too; otherwise a track without a uid would
// hit an empty cache. On a miss the output is not touched.
VelmoraError DaxIAP1Device::ArtworkCache::Get(uint64_t key, DaxArray<uint8_t>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_mutex_status != 0) return DAXERR_NOT_FOUND;
  pthread_mutex_lock(&m_mutex);
  VelmoraError err = DAXERR_NOT_FOUND;
  if (key != 0 && key == m_key) {
    // Emptied first, because append would otherwise add the image to whatever the caller's array
    // holds.
    out->resize(0);
    err = m_image.length() ? out->append(m_image.data(), m_image.length()) : DAX_OK;
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

// Encodes the device's bytes, keeps the result in place of the previous image and, if asked,
// passes it on. After DAX_OK the caller's array and the cache hold the same bytes, which is how
// FetchSync returns the encoded image.
VelmoraError DaxIAP1Device::ArtworkCache::Store(uint64_t key, DaxArray<uint8_t>* bytes, const StoredArtwork* callback) {
  if (!bytes || bytes->length() == 0) return DAXERR_INVALID_ARG;
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  // Encoding precedes any change to the cache: data that cannot be encoded leave the previous
  // image and its key valid.
  VelmoraError err = IAP1EncodeArtwork(this, bytes);
  if (!err) {
    m_image.resize(0);
    err = m_image.append(bytes->data(), bytes->length());
    if (err) {
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->GetArtwork(%llu): error storing artwork in cache",
             static_cast<void*>(this), static_cast<unsigned long long>(key));
      // The old image is already gone at this point, so its key must go as well, or Get would
      // return a wrong or partial image.
      m_key = 0;
      err = DAXERR_OUT_OF_MEMORY;
    } else {
      m_key = key;
      if (callback && callback->deliver) {
        // The receiver gets its own copy and may change it freely. If the copy fails the delivery
        // is skipped, yet the image is cached and the result stays DAX_OK. The callback runs with
        // the cache's mutex held.
        DaxArray<uint8_t> copy(1);
        if (copy.append(m_image.data(), m_image.length()) == DAX_OK) callback->deliver(callback->context, &copy);
      }
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

// A transaction id of -1 means that no request can be named, and a pending key counts only while
// m_running is set.
DaxIAP1Device::ArtworkTransfer::ArtworkTransfer()
    : m_mutex_status(-1),
      m_cond_status(-1),
      m_cache(nullptr),
      m_callback{nullptr, nullptr},
      m_transaction_id(-1),
      m_command(0),
      m_pending_key(0),
      m_running(0),
      m_async(0),
      m_deliver_np(0) {}

// The condition variable, unlike the mutex, outlives Delete and is destroyed here alone; this is
// why Create tests its status before making it.
DaxIAP1Device::ArtworkTransfer::~ArtworkTransfer() {
  Delete();
  if (m_cond_status == 0) pthread_cond_destroy(&m_cond);
  m_cond_status = -1;
}

VelmoraError DaxIAP1Device::ArtworkTransfer::Create(ArtworkCache* cache, const StoredArtwork& callback) {
  VelmoraError err = IAP1DeviceCreateMutex(&m_mutex, &m_mutex_status, false);
  if (err) return err;
  if (m_cond_status != 0) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The clock must be the one WaitWhile reads for its deadline. With the monotonic clock,
    // setting the system time neither stretches nor cuts a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    m_cond_status = pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
    if (m_cond_status != 0) {
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ArtworkTransfer::Create: error creating threading resources: %e", static_cast<void*>(this),
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  pthread_mutex_lock(&m_mutex);
  m_cache = cache;
  m_callback = callback;
  m_deliver_np = 0;
  // Clears whatever an earlier life of the transfer left behind, before the first request can look
  // at it.
  ResetLocked();
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Stop comes first: it needs the mutex, and it wakes the fetches that wait for a running transfer.
void DaxIAP1Device::ArtworkTransfer::Delete() {
  if (m_mutex_status == 0) Stop();
  IAP1DeviceDestroyMutex(&m_mutex, &m_mutex_status);
  m_formats.clear();
}

// The caller holds m_mutex. All the transfer's fields change together, because the waiters'
// conditions read the running mark and the pending key.
void DaxIAP1Device::ArtworkTransfer::ResetLocked() {
  m_running = 0;
  m_async = 0;
  m_deliver_np = 0;
  m_transaction_id = -1;
  m_command = 0;
  m_pending_key = 0;
  // Wakes every waiter, as they wait for different conditions: one for a certain key to finish,
  // another for any transfer to end.
  if (m_cond_status == 0) pthread_cond_broadcast(&m_cond);
}

// Forgets the transfer without telling the device, which suits a link that is failing or starting
// anew. The formats go too, so fetches find no usable format until RefreshFormats has run again.
void DaxIAP1Device::ArtworkTransfer::Stop() {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  ResetLocked();
  m_formats.resize(0);
  pthread_mutex_unlock(&m_mutex);
}

// The caller holds m_mutex. It tells the device to stop sending for the running request, then
// marks the transfer idle.
VelmoraError DaxIAP1Device::ArtworkTransfer::AbortLocked(DaxIAP1* engine) {
  VelmoraError err = DAX_OK;
  // Without transaction ids a request cannot be named: the device's data
  // for it are then taken for the next transfer's.
  // The CancelCommand names the request as it was sent.
  if (m_transaction_id >= 0)
    err = engine->AbortCommand(kIAP1ArtworkLingo, m_command ? m_command : kIAP1ArtworkNPCommand, m_transaction_id);
  // The reset happens even if the cancel failed; otherwise waiters would stay behind a transfer
  // that nobody follows any more.
  ResetLocked();
  return err;
}

template <typename Pred>
void DaxIAP1Device::ArtworkTransfer::WaitWhile(DaxIAP1* engine, Pred pred) {
  while (pred()) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Each round of the outer loop has a fresh deadline, so a synchronous transfer that outlasts
    // 30 seconds is simply waited for again.
    deadline.tv_sec += kIAP1ArtworkWaitSeconds;
    int rc = 0;
    while (pred() && rc == 0) rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
    // Woken with the condition gone, or timed out just as it went: either way there is nothing
    // left to wait for.
    if (rc == 0 || !pred()) return;
    // A synchronous transfer ends with its command's answer or time-out;
    // an asynchronous one only with the device's data, which may never
    // come: it is given up.
    if (m_running && m_async) {
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->ArtworkTransfer: no data for transfer %d after %d s, giving it up", static_cast<void*>(this),
             static_cast<int>(m_transaction_id), kIAP1ArtworkWaitSeconds);
      AbortLocked(engine);
    }
  }
}

VelmoraError DaxIAP1Device::ArtworkTransfer::GetArtworkNPAsync(DaxIAP1* engine, const IAP1TrackInfo& track,
                                                               uint32_t index, DaxArray<uint8_t>* out,
                                                               DaxIAPResponseFactory* factory) {
  void* self = static_cast<void*>(this);
  // On a cache hit the image is in the output at once. Otherwise the output is empty and the image
  // follows through FinishAsync, or through the synchronous fetch that is already bringing it.
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkNPAsync(%u)", self, index);
  if (!out || !factory) return DAXERR_INVALID_ARG;
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  if (m_cache->Get(track.uid, out) == DAX_OK) {
    // The track's image is here, so a running asynchronous transfer has lost its purpose and is
    // aborted. A synchronous one is left alone, because a caller is waiting for its bytes.
    VelmoraError err = m_running && m_async ? AbortLocked(engine) : DAX_OK;
    pthread_mutex_unlock(&m_mutex);
    return err;
  }
  out->resize(0);
  if (m_running) {
    // If a synchronous fetch brings the image, the mark makes FetchSync pass the callback to
    // Store, so that the now-playing pool gets the image too and no second request is sent.
    if (m_pending_key == track.uid) {
      // The running transfer brings this track's image.
      m_deliver_np = 1;
      pthread_mutex_unlock(&m_mutex);
      return kIAP1ArtworkOnItsWay;
    }
    // The now-playing track goes before any other image. A synchronous fetch aborted here ends
    // with the superseded result and starts again in its own loop.
    VelmoraError err = AbortLocked(engine);
    if (err) {
      pthread_mutex_unlock(&m_mutex);
      return err;
    }
  }
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) {
    pthread_mutex_unlock(&m_mutex);
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetArtworkNPAsync(%u) Error creating command response: %e",
           self, index, err);
    return err;
  }
  int32_t format = ChooseFormatLocked(track);
  // No usable format is not an error here: the track's metadata go out without an image.
  if (format < 0) {
    pthread_mutex_unlock(&m_mutex);
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->GetArtworkNPAsync(%u) Invalid format_id %d", self,
           index, static_cast<int>(format));
    return DAX_OK;
  }
  // All ones become -1 in the cast below. If the engine sets no id, the transfer thus counts as
  // one that cannot be named.
  uint32_t tid = 0xFFFFFFFFu;
  DaxSharedRef<DaxIAPResponse> done(wait);
  // Without a sink the request completes once queued; the data come to
  // OnNowPlayingCoverArt under its transaction id.
  engine->GetArtworkNP(index, 0, static_cast<uint16_t>(format), nullptr, &tid, done);
  // The mutex stays held from the request until its id is recorded. FinishAsync needs the same
  // mutex, so data that come very early wait there and are not taken for a stranger's.
  err = wait->WaitResult();
  if (err) {
    ResetLocked();
    pthread_mutex_unlock(&m_mutex);
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetArtworkNPAsync(%u) Failed with %e", self, index, err);
    return err;
  }
  // The state is filled in after the request has succeeded; a failed one leaves the transfer idle.
  m_pending_key = track.uid;
  m_running = 1;
  m_async = 1;
  m_command = kIAP1ArtworkNPCommand;
  m_transaction_id = static_cast<int32_t>(tid);
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Called when the current track has no artwork, so that the previous track's late image does not
// end up on it. Synchronous fetches go on.
void DaxIAP1Device::ArtworkTransfer::CancelAsync(DaxIAP1* engine) {
  if (m_mutex_status != 0) return;
  pthread_mutex_lock(&m_mutex);
  if (m_running && m_async) AbortLocked(engine);
  pthread_mutex_unlock(&m_mutex);
}

// Claims arriving data for the running asynchronous transfer and returns the key to store them
// under. With transfer 7 running, data for 6 give false and leave the key untouched. The state is
// reset here, so the caller encodes without holding this mutex.
bool DaxIAP1Device::ArtworkTransfer::FinishAsync(int32_t transaction_id, uint64_t* key) {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  // Data of a transfer given up or superseded leave the running one alone:
  // its own data are still to come.
  bool mine = m_running && m_async && transaction_id == m_transaction_id;
  if (mine) {
    *key = m_pending_key;
    ResetLocked();
  }
  pthread_mutex_unlock(&m_mutex);
  return mine;
}

VelmoraError DaxIAP1Device::ArtworkTransfer::GetArtworkUIDSync(DaxIAP1* engine, uint64_t uid, DaxArray<uint8_t>* out,
                                                               DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkUIDSync(%llu)", static_cast<void*>(this),
         static_cast<unsigned long long>(uid));
  // Without a track record the format comes from the device's list alone, and the uid serves both
  // as request and as cache key.
  return FetchSync(engine, kByUID, nullptr, uid, 0, out, factory);
}

VelmoraError DaxIAP1Device::ArtworkTransfer::GetArtworkDBSync(DaxIAP1* engine, const IAP1TrackInfo& track,
                                                              uint32_t index, DaxArray<uint8_t>* out,
                                                              DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkDBSync(%u)", static_cast<void*>(this), index);
  // The uid is the cache key, while the index names the track to the device.
  return FetchSync(engine, kByDatabase, &track, track.uid, index, out, factory);
}

VelmoraError DaxIAP1Device::ArtworkTransfer::GetArtworkPBSync(DaxIAP1* engine, const IAP1TrackInfo& track,
                                                              uint32_t index, DaxArray<uint8_t>* out,
                                                              DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->GetArtworkPBSync(%u)", static_cast<void*>(this), index);
  // Shares the cache with the other two ways, as the key is the uid here too; the index counts in
  // the playing list.
  return FetchSync(engine, kByPlayback, &track, track.uid, index, out, factory);
}

// One path for the three synchronous fetches: take the image from the cache, join a transfer for
// the same key, or wait until none runs and start one. The result is the encoded image, or an
// empty array with DAX_OK if a track has no usable format.
VelmoraError DaxIAP1Device::ArtworkTransfer::FetchSync(DaxIAP1* engine, SyncKind kind, const IAP1TrackInfo* track,
                                                       uint64_t key, uint32_t index, DaxArray<uint8_t>* out,
                                                       DaxIAPResponseFactory* factory) {
  void* self = static_cast<void*>(this);
  static const char* const kIAP1ArtworkSyncNames[] = {"GetArtworkUIDSync", "GetArtworkDBSync", "GetArtworkPBSync"};
  const char* name = kIAP1ArtworkSyncNames[kind];
  unsigned long long shown = kind == kByUID ? static_cast<unsigned long long>(key) : index;
  if (!out || !factory) return DAXERR_INVALID_ARG;
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  int32_t format = -1;
  if (kind == kByUID) {
    // Before the first identification (or after an error) no format is
    // known: nothing can be fetched.
    IAP1TrackInfo none;
    // This test comes before the cache lookup, so without formats a fetch by UID answers
    // kIAP1ArtworkNoFormat even for a cached image.
    format = ChooseFormatLocked(none);
    if (format < 0) {
      pthread_mutex_unlock(&m_mutex);
      return kIAP1ArtworkNoFormat;
    }
  }
  if (m_cache->Get(key, out) == DAX_OK) {
    pthread_mutex_unlock(&m_mutex);
    return DAX_OK;
  }
  // Another thread is already fetching this image; asking again would cost a second transfer. If
  // that one fails or is given up, the cache misses and the fetch goes on by itself.
  if (m_running && m_pending_key == key) {
    WaitWhile(engine, [&] { return m_running && m_pending_key == key; });
    if (m_cache->Get(key, out) == DAX_OK) {
      pthread_mutex_unlock(&m_mutex);
      return DAX_OK;
    }
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->%s(%llu): error fetching artwork from cache, starting transfer from scratch", self, name, shown);
  }
  if (kind != kByUID) {
    format = ChooseFormatLocked(*track);
    if (format < 0) {
      pthread_mutex_unlock(&m_mutex);
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->%s(%llu) Invalid format_id %d", self, name, shown,
             static_cast<int>(format));
      // A track without a usable format has no image, which is a valid answer: the caller gets no
      // bytes and no error.
      out->resize(0);
      return DAX_OK;
    }
  }
  // Each round is one attempt. It starts over when another request aborted the attempt.
  for (;;) {
    WaitWhile(engine, [&] { return m_running != 0; });
    // Asked again on each round, since the transfer just waited for may have brought this very
    // image.
    if (m_cache->Get(key, out) == DAX_OK) break;
    DaxSharedRef<DaxIAPCommandResponse> wait;
    // Made before the transfer is marked as running, so a failure here leaves the state idle for
    // the others.
    VelmoraError err = factory->CreateResponse(&wait);
    if (err) {
      pthread_mutex_unlock(&m_mutex);
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s(%llu) Error creating command response: %e", self,
             name, shown, err);
      return err;
    }
    // Marked before the mutex is released below, so other threads see the transfer and either join
    // it or wait.
    m_running = 1;
    m_async = 0;
    m_pending_key = key;
    // An aborted round may have left part of an image in the array.
    out->resize(0);
    uint32_t tid = 0xFFFFFFFFu;
    DaxSharedRef<DaxIAPResponse> done(wait);
    uint16_t id = static_cast<uint16_t>(format);
    if (kind == kByUID)
      engine->GetArtworkByUID(key, 0, id, out, &tid, done);
    else if (kind == kByDatabase)
      engine->GetArtworkByIdx(2, index, 0, id, out, &tid, done);
    else
      engine->GetArtworkNP(index, 0, id, out, &tid, done);
    // The engine hands out the id with the request. Recording id and command before the unlock
    // gives an abort from another thread what it needs.
    m_transaction_id = static_cast<int32_t>(tid);
    m_command = kind == kByPlayback ? kIAP1ArtworkNPCommand : kIAP1ArtworkDataCommand;
    // Unlike the asynchronous path, the wait runs without the mutex: the whole image is awaited
    // here, and meanwhile another thread must be able to join or abort the transfer.
    pthread_mutex_unlock(&m_mutex);
    VelmoraError r = wait->WaitResult();
    pthread_mutex_lock(&m_mutex);
    // 19: another request aborted this one and owns the transfer state.
    if (r != kIAP1ArtworkSuperseded) {
      m_running = 0;
      m_async = 0;
      m_transaction_id = -1;
      m_pending_key = 0;
    }
    if (r == DAX_OK) {
      // Data that are no image (or an image that cannot be kept) leave the
      // caller nothing: the device's raw bytes are not a PNG.
      r = m_cache->Store(key, out, m_deliver_np ? &m_callback : nullptr);
      // The request to deliver to the now-playing pool holds for one stored image and is used up
      // here, whether or not the encoding succeeded.
      m_deliver_np = 0;
      if (r != DAX_OK) out->resize(0);
    }
    // Sent after a failure too: threads that joined this key then find nothing in the cache and
    // start a transfer of their own.
    pthread_cond_broadcast(&m_cond);
    // The state now belongs to the request that took over, so the next round first waits for that
    // one.
    if (r == kIAP1ArtworkSuperseded) continue;
    if (r != DAX_OK) {
      pthread_mutex_unlock(&m_mutex);
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s(%llu) failed with %e", self,
             kind == kByPlayback ? "QueryArtworkPBSync" : name, shown, r);
      return r;
    }
    break;
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// The device is asked without the mutex. An error empties the list, so no request goes out with
// formats of an earlier identification.
VelmoraError DaxIAP1Device::ArtworkTransfer::RefreshFormats(DaxIAP1* engine) {
  DaxArray<IAP1ArtworkFormat> formats;
  VelmoraError err = engine->GetArtworkFormats(&formats);
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  if (err) {
    m_formats.resize(0);
  } else {
    m_formats.swap(formats);
    // Only RGB 565 can be encoded: the others are never asked for.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_formats.length(); ++i) {
      // Packs the list in place. The write position never passes the read position, so no unread
      // entry is lost: pixel formats 2, 1, 3 leave 2 and 3.
      if (m_formats[i].pixel_format == 2 || m_formats[i].pixel_format == 3) m_formats[kept++] = m_formats[i];
    }
    m_formats.resize(kept);
  }
  pthread_mutex_unlock(&m_mutex);
  return err;
}

// Takes the lock for callers outside this class's own methods; those that already hold it use
// ChooseFormatLocked, since locking twice would hang.
int32_t DaxIAP1Device::ArtworkTransfer::ChooseFormat(const IAP1TrackInfo& track) {
  if (m_mutex_status != 0) return -1;
  pthread_mutex_lock(&m_mutex);
  int32_t id = ChooseFormatLocked(track);
  pthread_mutex_unlock(&m_mutex);
  return id;
}

// Returns the id of the format with the largest area, or -1. With formats A of 100x100 and B of
// 320x320, a track offering just A gets A, and a track without a list gets B. Equal areas keep the
// first one found.
int32_t DaxIAP1Device::ArtworkTransfer::ChooseFormatLocked(const IAP1TrackInfo& track) {
  int32_t best = -1;
  uint64_t best_area = 0;
  if (track.artwork_formats.length() != 0) {
    for (uint32_t t = 0; t < track.artwork_formats.length(); ++t) {
      const IAP1TrackArtworkFormat& own = track.artwork_formats[t];
      // The track lists the format but has no image in it.
      if (own.count == 0) continue;
      for (uint32_t i = 0; i < m_formats.length(); ++i) {
        if (m_formats[i].format_id != own.format_id) continue;
        // Widened before the multiplication, so the area is computed in 64 bits and large sizes
        // compare correctly.
        uint64_t area = static_cast<uint64_t>(m_formats[i].width) * m_formats[i].height;
        if (best < 0 || area > best_area) {
          best = own.format_id;
          best_area = area;
        }
        break;
      }
    }
    // A track with a list of its own does not fall back to the device's: if nothing matches, the
    // result is -1 and no request is made.
    return best;
  }
  for (uint32_t i = 0; i < m_formats.length(); ++i) {
    uint64_t area = static_cast<uint64_t>(m_formats[i].width) * m_formats[i].height;
    // The test for a negative best lets the first format through even if its area is 0.
    if (best < 0 || area > best_area) {
      best = m_formats[i].format_id;
      best_area = area;
    }
  }
  return best;
}

// Counts the formats kept by RefreshFormats, not those the device reported.
uint32_t DaxIAP1Device::ArtworkTransfer::FormatCount() {
  if (m_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_mutex);
  uint32_t n = m_formats.length();
  pthread_mutex_unlock(&m_mutex);
  return n;
}


// ---- track metapool ----

uint32_t DaxIAP1Device::ComputeTrackFlags(uint32_t c, const char* title) {
  // The first match in this chain decides the kind, so the order matters: bit 0 wins over bit 14,
  // and that over bit 4. The title is looked at when none of them is set, and by its beginning, so
  // "iTunes Genius Mix 2" matches too.
  uint32_t flags;
  if (c & 0x1)
    flags = 2;
  else if (c & (1u << 14))
    flags = 4;
  else if (c & (1u << 4))
    flags = 8;
  else if (title && strncmp(title, "iTunes Genius Mix", 17) == 0)
    flags = 0x1000000;
  else
    flags = 1;
  // From here the bits add up independently of the kind. Capabilities 0x7 give 2 for bit 0, 0x20
  // for bit 2 and 0x40 for bit 1, together 0x62.
  if (c & kIAP1DeviceHasArtwork) flags |= kIAP1DeviceArtworkFlag;
  if (c & (1u << 1)) flags |= 0x40;
  if (c & (1u << 3)) flags |= 0x100;
  if (c & (1u << 5)) flags |= 0x200;
  if (c & (1u << 7)) flags |= 0x400;
  if (c & (1u << 8)) flags |= 0x800;
  if (c & (1u << 13)) flags |= 0x1000;
  return flags;
}

void DaxIAP1Device::FillTrackMetapool(IDaxPool* pool, const IAP1TrackInfo& track, uint32_t* flags, uint32_t index,
                                      uint32_t count, bool non_apple, bool now_playing) {
  // Writes the track over whatever the pool holds. A value the track lacks removes its item, so
  // the same pool can be reused without clearing it first.
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "fill_track_metapool(..., %u, %u, 3rd: %d)", index, count,
         non_apple ? 1 : 0);
  if (now_playing) {
    // The device counts from 0 and the pool from 1, which leaves 0 for "no position". An index of
    // 0xFFFFFFFF wraps around to 0 as well.
    pool->AddUint32(DAXMETANAME_NOWPLAYING_TRACK_INDEX, 0, non_apple ? 0 : index + 1);
    // A count of 0xFFFFFFFF is unknown and leaves the item as it is.
    if (count != 0xFFFFFFFFu) pool->AddUint32(DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT, 0, non_apple ? 0 : count);
  }
  IAP1DeviceSetText(pool, DAXMETANAME_TITLE, 0, track.title);
  IAP1DeviceSetText(pool, DAXMETANAME_ARTIST, 0, track.artist);
  IAP1DeviceSetText(pool, DAXMETANAME_ALBUM, 0, track.album);
  IAP1DeviceSetText(pool, DAXMETANAME_GENRE, 0, track.genre);
  IAP1DeviceSetText(pool, DAXMETANAME_COMPOSER, 0, track.composer);
  IAP1DeviceSetNumber(pool, DAXMETANAME_DURATION, track.duration);
  if (track.uid)
    pool->AddUint64(DAXMETANAME_VFS_IAP_UID, 0, track.uid);
  else
    pool->RemoveItem(DAXMETANAME_VFS_IAP_UID, 0);
  // Chapters: a previous track's surplus records and titles go first.
  uint32_t held = 0;
  pool->Count(DAXMETANAME_CHAPTER_INFO, &held);
  uint32_t chapters = track.chapters.length();
  // Chapter k has its record and its title at index k, while index 0 of the title is the track's
  // own. With 5 records held and 2 new chapters, 3, 4 and 5 are removed and the loop below
  // overwrites 1 and 2.
  for (uint32_t k = chapters + 1; k <= held; ++k) {
    pool->RemoveItem(DAXMETANAME_CHAPTER_INFO, k);
    pool->RemoveItem(DAXMETANAME_TITLE, k);
  }
  for (uint32_t k = 1; k <= chapters; ++k) {
    const IAP1ChapterInfo& chapter = track.chapters[k - 1];
    pool->AddString(DAXMETANAME_TITLE, k, chapter.name.c_str());
    // 24 bytes, lowest byte first: a zero word, the chapter number, then start and duration with 8
    // bytes each.
    uint8_t record[24];
    IAP1DeviceWriteLE(record, 0, 4);
    IAP1DeviceWriteLE(record + 4, k, 4);
    // A start of 1000 ms becomes 70,560,000. The cast has to come first, as a start of 61 s is
    // already 4,304,160,000 and does not fit 32 bits.
    IAP1DeviceWriteLE(record + 8, static_cast<uint64_t>(chapter.start) * kIAP1DeviceChapterUnitsPerMs, 8);
    IAP1DeviceWriteLE(record + 16, static_cast<uint64_t>(chapter.duration) * kIAP1DeviceChapterUnitsPerMs, 8);
    pool->AddData(DAXMETANAME_CHAPTER_INFO, k, record, sizeof record, DAX_POOL_OBJECT);
  }
  // The lyrics are the record's bytes as they are (texts with their zero
  // bytes); a text item ends at the first of them.
  if (track.lyrics.length()) {
    DaxString lyrics;
    lyrics.append(reinterpret_cast<const char*>(track.lyrics.data()), track.lyrics.length());
    pool->AddString(DAXMETANAME_LYRICS, 0, lyrics.c_str());
  } else {
    pool->RemoveItem(DAXMETANAME_LYRICS, 0);
  }
  IAP1DeviceSetText(pool, DAXMETANAME_DESCRIPTION, 0, track.description);
  IAP1DeviceSetNumber(pool, DAXMETANAME_TRACK_NUMBER, track.track_number);
  IAP1DeviceSetNumber(pool, DAXMETANAME_DISC_NUMBER, track.disc_number);
  IAP1DeviceSetNumber(pool, DAXMETANAME_PLAY_COUNT, track.play_count);
  char date[32];
  const IAP1TrackDate& d = track.release_date;
  // The most exact date wins: a full release date such as "2009-05-01T00:00:00", else the bare
  // year "2009", else none.
  if (d.year) {
    snprintf(date, sizeof date, "%04u-%02u-%02uT%02u:%02u:%02u", d.year, d.month, d.day, d.hours, d.minutes, d.seconds);
    pool->AddString(DAXMETANAME_DATE, 0, date);
  } else if (track.year) {
    snprintf(date, sizeof date, "%04u", track.year);
    pool->AddString(DAXMETANAME_DATE, 0, date);
  } else {
    pool->RemoveItem(DAXMETANAME_DATE, 0);
  }
  IAP1DeviceSetNumber(pool, DAXMETANAME_RATING, track.rating);
  IAP1DeviceSetNumber(pool, DAXMETANAME_BITRATE, track.data_rate);
  // No title means that no track is described, so kind and capability bits are dropped. The value
  // is written back through the pointer, and the caller sees the 0 as well.
  if (track.title.empty()) *flags = 0;
  pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, *flags);
}

// ---- the device ----

DaxIAP1Device::DaxIAP1Device()
    : m_delete_count(0),
      m_events_mutex_status(-1),
      m_completion(nullptr),
      m_eap_sink(nullptr),
      m_error_sink(nullptr),
      m_media_engine_enabled(1),
      m_browse_mutex_status(-1) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->ctor()", static_cast<void*>(this));
}

DaxIAP1Device::~DaxIAP1Device() {
  Delete();
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->dtor()", static_cast<void*>(this));
}

// The caller's pointer is dead afterwards; the destructor runs Delete if nobody did.
void DaxIAP1Device::Release() { delete this; }

// Builds the parts in the order they depend on each other and returns at the first error. What
// exists by then is left for Delete, which also has to run before another Create, because a live
// mutex is refused.
VelmoraError DaxIAP1Device::Create(const char* url, DaxIAPOpenParameters& params, const DaxIAPSinks& sinks,
                                   const DaxIAPComponents& components, IDaxOptions* options) {
  void* self = static_cast<void*>(this);
  // Set back before anything can fail, so that Delete cleans up after a Create that stopped
  // halfway.
  int32_t old = DaxInterlockedExchange(&m_delete_count, 0);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() count = %d", self, old);
  VelmoraError err = IAP1DeviceCreateMutex(&m_events_mutex, &m_events_mutex_status, false);
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error allocating threading resources: %e", self, err);
    return err;
  }
  m_targets.clear();
  if (!url || !*url) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: device URL is emtpy: %e", self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_url.assign(url)) return DAXERR_OUT_OF_MEMORY;
  err = m_responses.Create();
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error initializing command response manager: %e",
           self, err);
    return err;
  }
  // The sinks are in place before the engine is created, so its first callbacks find them.
  pthread_mutex_lock(&m_events_mutex);
  m_completion = sinks.completion;
  m_eap_sink = sinks.eap;
  m_error_sink = sinks.error;
  pthread_mutex_unlock(&m_events_mutex);
  m_media_engine_enabled = params.IsMediaEngineEnabledIAP1();
  DaxIAPTransport* transport = components.transport;
  if (transport) {
    err = transport->GetParam_USB_Manufacturer(&m_usb_manufacturer);
    if (!err) err = transport->GetParam_USB_Product(&m_usb_product);
    if (!err) err = transport->GetParam_USB_SerialNumber(&m_usb_serial);
    // The USB strings are optional: an error is logged unless the transport does not offer them,
    // and Create goes on.
    if (err && err != DAXERR_NOT_IMPLEMENTED)
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Create: error reading USB device mode parameters", self);
  }
  // The cache precedes the transfer, which keeps its address. The callback with this device as its
  // context is what leads a finished image to StoreImage.
  err = m_state.Create(options);
  if (!err) err = m_artwork_cache.Create();
  if (!err) err = m_artwork_transfer.Create(&m_artwork_cache, StoredArtwork{&DeliverNowPlayingImage, this});
  if (err) return err;
  err = IAP1DeviceCreateMutex(&m_browse_mutex, &m_browse_mutex_status, false);
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error allocating database engine mutex: %e", self,
           err);
    return err;
  }
  m_selection.clear();
  err = m_indexing_cache.Create(&m_engine);
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Create: error creating indexer cache: %e", self, err);
    return err;
  }
  // The engine gets this device as its owner only now, when the state, the artwork parts and the
  // locks its callbacks use exist. Identification talks to the device and may trigger them
  // already.
  err = m_engine.Create(params, components, options, this);
  if (!err) err = m_engine.Identification();
  if (err) return err;
  err = CompleteIdentification();
  if (!err) DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Create() successful", self);
  return err;
}

// Identifies the device again on the same object, keeping sinks, event targets and the track pool.
// It accepts the URL given to Create and no other.
VelmoraError DaxIAP1Device::ReCreate(const char* url, DaxIAPOpenParameters& params) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ReCreate(\"%s\") count = %d", self, url ? url : "",
         DaxInterlockedRead(&m_delete_count));
  if (!url || m_url.cmp(url) != 0) return DAXERR_INVALID_ARG;
  // The link's control thread may be using the manager right now (a
  // now-playing update): its responses go, its mutex stays.
  VelmoraError err = m_responses.Clear();
  // Where there is no live manager to clear, one is created.
  if (err == DAXERR_NOT_AVAILABLE) err = m_responses.Create();
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->ReCreate: error initializing command response manager: %e",
           self, err);
    return err;
  }
  // Ends a transfer that belonged to the previous identification and wakes its waiters. The
  // formats dropped here are read again in CompleteIdentification.
  m_artwork_transfer.Stop();
  m_artwork_cache.Clear();
  m_media_engine_enabled = params.IsMediaEngineEnabledIAP1();
  err = m_engine.ReCreate(params);
  if (!err) err = m_engine.Identification();
  if (!err) err = CompleteIdentification();
  if (!err) DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ReCreate() successful", self);
  return err;
}

// Picks the remote events to ask for by product id, software version and notification width. Each
// added value sets bits not set before, so += works like an OR.
uint32_t DaxIAP1Device::RemoteEventMask() {
  uint16_t pid = m_engine.UsbProductId();
  bool p = pid == 0x1266 || pid == 0x1267;
  DaxString version;
  m_engine.GetiPodSoftwareVersionString(&version);
  bool v = version.atou32() > 2;
  // Product 0x1266 adds up 0x0C, 1, 2, 0x180, 0x4000 and 0x40000 to 0x4418F. Product 0x1260 with a
  // version above 2 comes to 0x0C + 3 + 0x180 + 0x4000 = 0x418F.
  if (m_engine.OneByteNotificationMode()) {
    uint32_t mask = 0x0C;
    if (pid == 0x1260 || pid == 0x120A)
      mask += 3;
    else if (pid != 0x1261)
      mask += 1;
    if (p) mask += 2;
    if (p || v) mask += 0x180;
    mask += 0x4000;
    if (p) mask += 0x40000;
    return mask;
  }
  if (p) return 0x44186;
  if (v) return 0x4184;
  return 0x4004;
}

// The steps common to Create and ReCreate after the engine has identified the device: event
// notifications, identity, power, and then whatever the media engine needs.
VelmoraError DaxIAP1Device::CompleteIdentification() {
  void* self = static_cast<void*>(this);
  uint64_t supported = 0;
  VelmoraError err = m_engine.GetSupportedEventNotification(&supported);
  if (!err) err = m_engine.SetEventNotification(supported & kIAP1DeviceEventMask);
  if (!err) err = m_state.RequestItem(&m_engine, 1);
  if (err) return err;
  DaxString serial;
  err = m_engine.RequestiPodSerialNum(&serial);
  if (err) return err;
  m_state.SetSerialNumber(&serial);
  err = m_engine.InitialPowerSourceUpdate();
  // A device that ignores power updates is still usable, so this result is logged and the
  // identification continues; other errors end it.
  if (err == DAXERR_NOT_HONOURED) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->CompleteIdentification: Apple device does not honor PowerSourceUpdates!", self);
  } else if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->CompleteIdentification: InitialPowerSourceUpdate returned %e",
           self, err);
    return err;
  }
  // Without the media engine the work ends here. No formats are read then, so artwork fetches find
  // none.
  if (!m_media_engine_enabled) return DAX_OK;
  err = m_engine.SetUIMode(1);
  if (err) return err;
  uint8_t value = 0;
  // The current modes are read once and fed through the same callbacks as later changes, so
  // mapping, storing and events are alike. If a read fails, the stored mode stays.
  if (m_engine.GetShuffle(&value) == DAX_OK) OnShuffleModeChanged(value);
  if (m_engine.GetRepeat(&value) == DAX_OK) OnRepeatModeChanged(value);
  uint16_t pid = m_engine.UsbProductId();
  err = m_engine.SetPlayStatusChangeNotification(pid == 0x1266 || pid == 0x1267 ? 0xB0B : 0x1B0F);
  if (!err) err = m_engine.SetRemoteEventNotification(RemoteEventMask());
  if (err) return err;
  if (m_engine.TrackInfoCapable()) {
    err = m_state.UpdateiTunesInfo(&m_engine);
    if (err) return err;
  }
  // The result is ignored on purpose of the flow: a device without artwork formats merely lacks
  // images and still completes its identification.
  m_artwork_transfer.RefreshFormats(&m_engine);
  return m_engine.UpdateMediaType();
}

VelmoraError DaxIAP1Device::Delete() {
  void* self = static_cast<void*>(this);
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() count = %d", self, old);
  // Only the first call after a Create tears down; the destructor's call after an explicit Delete
  // ends here.
  if (old != 0) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Delete() redundant", self);
    return DAX_OK;
  }
  // The engine's threads end here: no owner call comes after this.
  m_engine.Delete();
  if (m_browse_mutex_status == 0) {
    pthread_mutex_lock(&m_browse_mutex);
    m_selection.clear();
    pthread_mutex_unlock(&m_browse_mutex);
  }
  IAP1DeviceDestroyMutex(&m_browse_mutex, &m_browse_mutex_status);
  m_indexing_cache.Delete();
  m_state.Delete();
  // The transfer goes before the cache because it holds the cache's address.
  m_artwork_transfer.Delete();
  m_artwork_cache.Delete();
  m_usb_manufacturer.clear();
  m_usb_product.clear();
  m_usb_serial.clear();
  m_media_engine_enabled = 1;
  m_responses.Delete();
  m_url.clear();
  // The events come last, so the targets can still be told that the device is gone. This loop
  // reaches targets of each kind, and the list is emptied under the same lock, so nobody hears
  // from the device afterwards.
  if (m_events_mutex_status == 0) {
    pthread_mutex_lock(&m_events_mutex);
    m_completion = nullptr;
    m_eap_sink = nullptr;
    m_error_sink = nullptr;
    DaxEvent event = {kIAP1DeviceErrorEvent, {static_cast<uint32_t>(DAXERR_NOT_CONNECTED), 0, 0, 0, 0, 0, 0, 0}};
    for (uint32_t i = 0; i < m_targets.length(); ++i) m_targets[i].target->OnEvent(nullptr, event);
    m_targets.clear();
    pthread_mutex_unlock(&m_events_mutex);
  }
  IAP1DeviceDestroyMutex(&m_events_mutex, &m_events_mutex_status);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Delete() returned", self);
  return DAX_OK;
}

// ---- events ----

void DaxIAP1Device::Deliver(uint32_t kind, uint32_t code, uint32_t param) {
  if (m_events_mutex_status != 0) return;
  DaxEvent event = {code, {param, 0, 0, 0, 0, 0, 0, 0}};
  // Sinks are called with the mutex held, so once DetachEvents has returned, no event is still
  // running into that target. In turn a sink must not attach or detach from within OnEvent, as
  // this mutex is not recursive.
  pthread_mutex_lock(&m_events_mutex);
  for (uint32_t i = 0; i < m_targets.length(); ++i)
    if (m_targets[i].kind == kind) m_targets[i].target->OnEvent(nullptr, event);
  pthread_mutex_unlock(&m_events_mutex);
}

VelmoraError DaxIAP1Device::AttachEvents(const char* url, IDaxEventSink* target) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->AttachEvents(): url=%s, target=0x%p", self, url ? url : "",
         static_cast<void*>(target));
  // Attaching nothing is accepted, which keeps null pointers out of the list that Deliver walks.
  if (!target) return DAX_OK;
  DaxString parsed;
  DaxString pid;
  if (parsed.assign(url ? url : "")) return DAXERR_OUT_OF_MEMORY;
  uint32_t kind = kDeviceTarget;
  // The URL decides which events a target gets: without a pid those of the device, with pid=0
  // those of the now-playing list, with another pid it is filed apart from both.
  if (parsed.get_url_parameter("pid", &pid) == DAX_OK) kind = pid.cmp("0") == 0 ? kNowPlayingTarget : kOtherTarget;
  if (m_events_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_events_mutex);
  EventTarget entry = {kind, target};
  // Duplicates are not filtered: a target attached twice gets each event twice.
  VelmoraError err = m_targets.append(entry);
  pthread_mutex_unlock(&m_events_mutex);
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->AttachEvents: error attaching events for %s: %e", self,
           url ? url : "", DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxIAP1Device::DetachEvents(IDaxEventSink* target) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->DetachEvents(): target=0x%p", static_cast<void*>(this),
         static_cast<void*>(target));
  if (m_events_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_events_mutex);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < m_targets.length(); ++i)
    if (m_targets[i].target != target) m_targets[kept++] = m_targets[i];
  m_targets.resize(kept);
  pthread_mutex_unlock(&m_events_mutex);
  return DAX_OK;
}

// ---- owner operations ----

VelmoraError DaxIAP1Device::OnDeviceError(VelmoraError error) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDeviceError(%e)", static_cast<void*>(this), error);
  if (m_events_mutex_status == 0) {
    pthread_mutex_lock(&m_events_mutex);
    if (m_error_sink) m_error_sink->OnIAPDeviceError(error);
    pthread_mutex_unlock(&m_events_mutex);
  }
  // Fetches waiting for a running transfer are released before the event targets hear of the
  // error.
  m_artwork_transfer.Stop();
  Deliver(kDeviceTarget, kIAP1DeviceErrorEvent, static_cast<uint32_t>(error));
  Deliver(kNowPlayingTarget, kIAP1DeviceErrorEvent, static_cast<uint32_t>(error));
  return DAX_OK;
}

// The event goes to the device targets and only if a text changed; the pool has been written by
// then.
VelmoraError DaxIAP1Device::OnNowPlayingAppName(const char* display_name, const char* bundle_id) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingAppName()", static_cast<void*>(this));
  if (m_state.UpdateNowPlayingApp(&m_engine, display_name, bundle_id))
    Deliver(kDeviceTarget, kIAP1DeviceMetadataEvent, 0);
  return DAX_OK;
}

// Maps the device's 0, 1, 2 to the modes 1, 3, 4. Larger values are ignored without an error, and
// so is a mode already stored.
VelmoraError DaxIAP1Device::OnShuffleModeChanged(uint8_t value) {
  static const uint32_t kIAP1DeviceShuffleModes[3] = {1, 3, 4};
  if (value > 2) return DAX_OK;
  uint32_t mode = kIAP1DeviceShuffleModes[value];
  if (!m_state.StoreShuffle(mode)) return DAX_OK;
  uint16_t pid = m_engine.UsbProductId();
  // For these products a shuffle change counts as a changed playlist as well, and that event goes
  // out before the shuffle event.
  if (pid == 0x1266 || pid == 0x1293) OnNowPlayingPlaylistChanged();
  Deliver(kNowPlayingTarget, kIAP1DeviceShuffleEvent, mode);
  return DAX_OK;
}

// Maps the device's 0, 1, 2 to the modes 0, 2, 1: the device has "one" before "all", the stored
// modes the other way round.
VelmoraError DaxIAP1Device::OnRepeatModeChanged(uint8_t value) {
  static const uint32_t kIAP1DeviceRepeatModes[3] = {0, 2, 1};
  if (value > 2) return DAX_OK;
  uint32_t mode = kIAP1DeviceRepeatModes[value];
  if (m_state.StoreRepeat(mode)) Deliver(kNowPlayingTarget, kIAP1DeviceRepeatEvent, mode);
  return DAX_OK;
}

// Activity without data takes the same path as activity with data, with an empty array.
VelmoraError DaxIAP1Device::OnEAPSessionActivity(const EAPSessionActivity& record) {
  DaxArray<uint8_t> none;
  return OnEAPSessionActivity(record, none);
}

VelmoraError DaxIAP1Device::OnEAPSessionActivity(const EAPSessionActivity& record, DaxArray<uint8_t>& data) {
  // Read once: the sink is set by Create and cleared by Delete, after the
  // engine's threads ended.
  IDaxIAPEAPActivitySink* sink = m_eap_sink;
  if (!sink) return kIAP1DeviceNoEAPSink;
  return sink->OnEAPSessionActivity(record, data);
}

// Gathers the new track's information, asks for its image and writes both into the pool. The
// number of tracks goes back through count as soon as it is known, even if a later step fails.
VelmoraError DaxIAP1Device::OnNowPlayingTrackIndex(uint32_t index, uint32_t* count) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingTrackIndex(%u)", static_cast<void*>(this), index);
  DaxArray<IAP1TrackInfo> track;
  if (track.resize(1)) return DAXERR_OUT_OF_MEMORY;
  int32_t tracks = 0;
  VelmoraError err = m_engine.GetNumPlayingTracks(&tracks);
  if (err) return err;
  uint32_t n = static_cast<uint32_t>(tracks);
  if (count) *count = n;
  DaxIAPResponseFactory factory(&m_responses);
  // With nothing playing, or no valid index, the record stays blank. It is still written below,
  // which removes the last track's texts.
  if (n != 0 && index != 0xFFFFFFFFu) {
    err = m_engine.GetPBTrackInfo(index, &track, 0xFFFFFFFFu, 2, &factory);
    if (err) return err;
  }
  // The metadata go out at once; an image not in the cache follows
  // through OnNowPlayingCoverArt.
  DaxArray<uint8_t> artwork(1);
  if (track[0].capabilities & kIAP1DeviceHasArtwork)
    m_artwork_transfer.GetArtworkNPAsync(&m_engine, track[0], index, &artwork, &factory);
  else
    m_artwork_transfer.CancelAsync(&m_engine);
  // Computed from the same record that is written next; the result of the image request does not
  // hold back the metadata.
  uint32_t flags = ComputeTrackFlags(track[0].capabilities, track[0].title.c_str());
  m_state.UpdateNowPlaying(&m_engine, &track[0], flags, index, n, artwork);
  return DAX_OK;
}

// Leads from the cache's plain callback to the device, which Create registered as the context. It
// runs under the cache's mutex and takes the state's, so no code holding the state's lock may ask
// the cache.
void DaxIAP1Device::DeliverNowPlayingImage(void* device, DaxArray<uint8_t>* image) {
  DaxIAP1Device* self = static_cast<DaxIAP1Device*>(device);
  self->m_state.StoreImage(&self->m_engine, *image);
}

// Receives the data of an asynchronous request. They count only if their transaction id is the
// running one's.
VelmoraError DaxIAP1Device::OnNowPlayingCoverArt(DaxArray<uint8_t>* data, int32_t transaction_id) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingCoverArt(0x%p)", self, static_cast<void*>(data));
  uint64_t key = 0;
  if (!m_artwork_transfer.FinishAsync(transaction_id, &key)) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->OnNowPlayingCoverArt() Ignoring already deleted transfer",
           self);
    return DAX_OK;
  }
  if (!data || data->length() == 0) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_FINEST,
           "[0x%p]->OnNowPlayingCoverArt() Transfer failed, removing artwork flag from metapool", self);
    // No image will follow for this track, so the promise of one is taken back in the pool.
    m_state.ClearArtworkFlag(&m_engine);
    return DAX_OK;
  }
  // Encodes and caches the image, and the callback then puts it into the track pool.
  return m_artwork_cache.Store(key, data, m_artwork_transfer.Callback());
}

// Raises the metadata event for the now-playing targets; the shuffle handler uses it too.
VelmoraError DaxIAP1Device::OnNowPlayingPlaylistChanged() {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingPlaylistChanged()", static_cast<void*>(this));
  Deliver(kNowPlayingTarget, kIAP1DeviceMetadataEvent, 0);
  return DAX_OK;
}

VelmoraError DaxIAP1Device::OnDatabaseChanged() {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnDatabaseChanged()", static_cast<void*>(this));
  Deliver(kDeviceTarget, kIAP1DeviceDatabaseEvent, 3);
  return DAX_OK;
}

// ---- simple operations ----

uint32_t DaxIAP1Device::MediaType(uint32_t base) {
  // The protocol in use shifts the base type: 1 adds 0x40000, 2 adds 0x60000, any other adds
  // nothing.
  uint32_t protocol = m_engine.TransportProtocol();
  return base + (protocol == 1 ? 0x40000 : protocol == 2 ? 0x60000 : 0);
}

VelmoraError DaxIAP1Device::GetContainerInfo(const char* url, int32_t* container) {
  DaxString parsed;
  DaxString pid;
  DaxString ctx;
  if (parsed.assign(url ? url : "")) return DAXERR_OUT_OF_MEMORY;
  // Only a context inside a playlist other than 0 is checked. URLs without a pid, without a ctx or
  // without a dash in it pass as they are.
  if (parsed.get_url_parameter("pid", &pid) == DAX_OK && pid.cmp("0") != 0 &&
      parsed.get_url_parameter("ctx", &ctx) == DAX_OK && ctx.find("-") >= 0) {
    // The dash found above guarantees that strrchr does not return null. The category is what
    // follows the last dash: "a-5-7" gives 7.
    const char* last = strrchr(ctx.c_str(), '-') + 1;
    DaxString tail;
    tail.assign(last);
    uint32_t category = tail.atou32();
    // Starts as false for an empty tail, so "a-" is refused; "a-7x" fails on the letter and "a-12"
    // on the range of 1 to 11.
    bool digits = *last != 0;
    for (const char* c = last; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits || category < 1 || category > 11) {
      DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->GetContainerInfo(%s) failed with %e",
             static_cast<void*>(this), parsed.c_str(), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
  }
  if (!container) return DAXERR_INVALID_ARG;
  *container = static_cast<int32_t>(MediaType(kFolderType));
  return DAX_OK;
}

VelmoraError DaxIAP1Device::StartUSBDeviceModeAudio() {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartUSBDeviceModeAudio()", static_cast<void*>(this));
  VelmoraError err = m_engine.StartAudio();
  if (err)
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartUSBDeviceModeAudio: StartAudio() failed: %e",
           static_cast<void*>(this), err);
  return err;
}

// Sends one of two commands and blocks until it is answered. The play_control switch picks the
// playback command, for which the bundle id and the option are not used.
VelmoraError DaxIAP1Device::WaitFor(const char* operation, bool play_control, const char* bundle_id, uint32_t option) {
  DaxIAPResponseFactory factory(&m_responses);
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory.CreateResponse(&wait);
  if (err) {
    DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: error allocating command response: %e",
           static_cast<void*>(this), operation, err);
    return err;
  }
  // Refers to the same response as wait: the engine completes it through this reference, and
  // WaitResult below returns that result.
  DaxSharedRef<DaxIAPResponse> done(wait);
  if (play_control)
    m_engine.PlayControl(14, done);
  else
    m_engine.RequestAppLaunch(bundle_id, option, done);
  return wait->WaitResult();
}

VelmoraError DaxIAP1Device::ResumeDefaultPlayback() {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ResumeDefaultPlayback()", static_cast<void*>(this));
  return WaitFor("ResumeDefaultPlayback", true, nullptr, 0);
}

VelmoraError DaxIAP1Device::RequestAppLaunch(const char* bundle_id, uint32_t option) {
  DAXLOG(s_iap1_device_log, DaxLogEx::LEVEL_INFO, "[0x%p]->RequestAppLaunch(%s, %d)", static_cast<void*>(this),
         bundle_id ? bundle_id : "", static_cast<int>(option));
  return WaitFor("RequestAppLaunch", false, bundle_id, option);
}

// Answers from the cached state without asking the device, so it does not block on the link; the
// callbacks keep the value current.
VelmoraError DaxIAP1Device::GetRepeat(int32_t* mode) {
  if (!mode) return DAXERR_INVALID_ARG;
  *mode = static_cast<int32_t>(m_state.Repeat());
  return DAX_OK;
}

VelmoraError DaxIAP1Device::GetShuffle(int32_t* mode) {
  if (!mode) return DAXERR_INVALID_ARG;
  *mode = static_cast<int32_t>(m_state.Shuffle());
  return DAX_OK;
}

VelmoraError DaxIAP1Device::SendEAPData(uint16_t session, const uint8_t* bytes, size_t size) {
  return m_engine.SendEAPData(session, bytes, size);
}
// Accepting and removing a session are the same acknowledgement; the flag tells them apart.
VelmoraError DaxIAP1Device::AcceptEAPSession(uint16_t session, uint16_t transaction_id) {
  return m_engine.AckEAPSession(false, session, transaction_id);
}
VelmoraError DaxIAP1Device::RemoveEAPSession(uint16_t session, uint16_t transaction_id) {
  return m_engine.AckEAPSession(true, session, transaction_id);
}
VelmoraError DaxIAP1Device::SendLocationInformation(const VelmoraIAPLocationInformation* record) {
  // The record's fields are read right below, so a null record is refused here.
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.SendLocationInformation(record->count, record->sentences, record->lengths);
}
VelmoraError DaxIAP1Device::SendPowerSourceUpdate(const VelmoraIAPPowerSourceUpdate* record) {
  if (!record) return DAXERR_INVALID_ARG;
  return m_engine.PowerSourceUpdate(*record);
}
VelmoraError DaxIAP1Device::BluetoothComponentInformation(uint32_t count,
                                                          const VelmoraIAPBluetoothComponentInformation* records) {
  return m_engine.BluetoothComponentInformation(count, records);
}
VelmoraError DaxIAP1Device::StartBluetoothConnectionUpdates() { return m_engine.StartBluetoothConnectionUpdates(); }
VelmoraError DaxIAP1Device::StopBluetoothConnectionUpdates() { return m_engine.StopBluetoothConnectionUpdates(); }
VelmoraError DaxIAP1Device::SwitchNotificationsOff() {
  return m_engine.SwitchNotificationsOff(kIAP1DeviceCloseCommandMs);
}
VelmoraError DaxIAP1Device::TriggerLocCallback() { return m_engine.TriggerLocCallback(); }
