// The device's now-playing state: the track metapool the tracks read (the
// current item's attributes, its cover art, the radio and queue flags), the
// playback queue as a UID list or as items, the now-playing application and
// the repeat and shuffle modes, each change signalled to the targets. The
// engine's control thread reports; everything here is under the state
// mutex (state mutex, then the media-library mutex, then the events mutex).

#include <string.h>

#include "DaxIAP2Device.h"
#include "DaxIAP2FileTransfer.h"
#include "DaxIAP2Message.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPPlayStatus.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "IDaxBlob.h"

namespace {

// Turns what the iAP2 engine reports about playback into shared state that other code reads. Item
// attributes, playback status, cover art and the radio station name go into the one track pool.
// Queue transfers become either a UID array or an item array, and a generation counter moves when
// a queue is replaced or dropped. Readers fetch the queue through ReadQueue and ReadQueueItem,
// which copy under the same mutex the handlers hold. Several handlers edit the pool's flag word by
// reading it, changing their own bits and writing it back, so those steps must stay inside one
// locked section.
const DaxLogEx::Description kIap2DeviceNowPlayingLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_device_now_playing_log(kIap2DeviceNowPlayingLogDescription);

// The update event carries the queue's entry count as its fifth argument, 0 when the queue was
// dropped. It goes to the now-playing target for queue changes and to the device target for
// application names. The shuffle and repeat events carry the mode as their third argument.
const uint32_t kIap2NowPlayingUpdateEvent = 21;
const uint32_t kIap2NowPlayingShuffleEvent = 37;
const uint32_t kIap2NowPlayingRepeatEvent = 38;

// Reads a big-endian number by shifting each earlier byte up by eight bits: the bytes 01 02 give
// 0x0102, which is 258. A length of 0 gives 0. More than 8 bytes would push the first ones out of
// the result, and the caller must have checked that the bytes exist.
uint64_t Iap2DeviceQueueBig(const uint8_t* data, size_t length) {
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) v = (v << 8) | data[i];
  return v;
}

// An absent text removes the key rather than leaving it alone, because the same pool serves one
// track after another and the previous track's value would otherwise show through. A text that is
// present but empty is still stored.
void Iap2TrackText(IDaxPool* pool, const char* key, const VelmoraIAPOptionalString& text) {
  if (text.Present && text.Value) pool->AddString(key, 0, text.Value);
  else pool->RemoveKey(key);
}

// The same rule for numbers: present is stored, absent is removed. The value is narrowed to 32
// bits, so a wider type keeps only its low half.
template <class T>
void Iap2TrackNumber(IDaxPool* pool, const char* key, const VelmoraIAPOptional<T>& value) {
  if (value.Present) pool->AddUint32(key, 0, static_cast<uint32_t>(value.Value));
  else pool->RemoveKey(key);
}

/// The flag word of the track pool, 0 when it has none; whether it was read.
bool Iap2TrackFlags(IDaxPool* pool, uint32_t* flags) {
  *flags = 0;
  // The result separates a missing flag word from a stored 0. Handlers that may only adjust an
  // existing word test it, while OnNowPlayingPlayback ignores it and starts from 0.
  return pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, 0, flags) == DAX_OK;
}

/// A queue item's text parameter through texts: false only when the copy
/// of a text without its NUL cannot be made.
bool Iap2QueueText(const DaxIAP2Message::Group::Entry& p, DaxIAP2Texts* texts, VelmoraIAPOptionalString* text) {
  // A null from Read has two meanings, told apart by the length: an empty parameter is no error
  // and leaves the text absent, while a null for a parameter with bytes is the failed copy.
  const char* value = texts->Read(p);
  if (!value) return p.length == 0;
  text->Present = 1;
  text->Value = value;
  return true;
}

}  // namespace

// Fills the pool from one item. It neither locks nor opens a change itself; OnNowPlayingMediaItem
// calls it between BeginChanges and EndChanges so that the item's attributes change as one step. A
// null item or pool changes nothing and still returns DAX_OK.
VelmoraError DaxIAP2Device::CreateTrackMetapool(const VelmoraIAPMediaItem* item, int32_t artwork_transfer_id,
                                                IDaxPool* pool) {
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->CreateTrackMetapool()",
         static_cast<void*>(this));
  if (!item || !pool) return DAX_OK;
  Iap2TrackText(pool, DAXMETANAME_TITLE, item->Title);
  Iap2TrackText(pool, DAXMETANAME_ARTIST, item->Artist);
  Iap2TrackText(pool, DAXMETANAME_ALBUM, item->AlbumTitle);
  Iap2TrackText(pool, DAXMETANAME_ALBUM_ARTIST, item->AlbumArtist);
  Iap2TrackText(pool, DAXMETANAME_GENRE, item->Genre);
  Iap2TrackText(pool, DAXMETANAME_COMPOSER, item->Composer);
  Iap2TrackNumber(pool, DAXMETANAME_DURATION, item->PlaybackDurationInMilliseconds);
  Iap2TrackNumber(pool, DAXMETANAME_TRACK_NUMBER, item->AlbumTrackNumber);
  Iap2TrackNumber(pool, DAXMETANAME_DISC_NUMBER, item->AlbumDiscNumber);
  // The UID needs its own branch because it is 64 bits wide and Iap2TrackNumber would cut it to
  // 32.
  if (item->PersistentIdentifier.Present) pool->AddUint64(DAXMETANAME_VFS_IAP_UID, 0, item->PersistentIdentifier.Value);
  else pool->RemoveKey(DAXMETANAME_VFS_IAP_UID);
  // This replaces the whole flag word, including bits that the playback, cover art and radio
  // handlers had set. OnNowPlayingPlayback therefore keeps its own copy of the queue-list flag in
  // m_queue_list_available.
  pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, item->Flags());
  // New artwork is on its way: the old image does not belong to it.
  if (artwork_transfer_id != -1) pool->RemoveKey(DAXMETANAME_IMAGE);
  Iap2TrackNumber(pool, DAXMETANAME_VFS_IAP2_CHAPTERCOUNT, item->ChapterCount);
  return DAX_OK;
}

// Stores the item's attributes and, when no new artwork is coming, passes the image already in the
// pool to DeliverArtwork under the item's UID. An artwork_transfer_id of -1 means that no artwork
// transfer belongs to this report.
VelmoraError DaxIAP2Device::OnNowPlayingMediaItem(const VelmoraIAPMediaItem* item, int32_t artwork_transfer_id) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingMediaItem()", self);
  // A nonzero m_state_mutex_status means the mutex cannot be used, so the handlers drop the report
  // and return DAX_OK instead of touching state without a lock.
  if (!item || m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  IDaxPool* pool = m_track_pool;
  VelmoraError err = DAX_OK;
  if (pool) {
    pool->BeginChanges();
    CreateTrackMetapool(item, artwork_transfer_id, pool);
    // The pool's image is passed on only if no transfer will replace it, the item is not flagged
    // as having chapters, and a nonzero UID exists to file it under.
    const bool hand_on = artwork_transfer_id == -1 && !(item->Flags() & kTrackChapters) &&
                         item->PersistentIdentifier.Present && item->PersistentIdentifier.Value != 0;
    IDaxBlob* image = nullptr;
    // When nothing is to be handed on, the result is preset to DAXERR_NOT_FOUND. That is also what
    // a pool without an image gives, so both cases skip delivery and the error log below.
    VelmoraError read = hand_on ? pool->GetData(DAXMETANAME_IMAGE, 0, 0, &image) : DAXERR_NOT_FOUND;
    pool->EndChanges();
    // Delivery happens after EndChanges, so the pool is not held in an open change during the
    // call. The state mutex is still held.
    if (read == DAX_OK) {
      // The image the pool holds is this item's: the library keeps it too.
      DeliverArtwork(item->PersistentIdentifier.Value, image, &item->PlaybackDurationInMilliseconds);
    } else if (read != DAXERR_NOT_FOUND) {
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnNowPlayingMediaItem() Error getting artwork: %e", self, read);
      err = read;
    }
    // GetData gave this method a reference to the image, which is released whether or not it was
    // delivered.
    if (image) image->Release();
  }
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

// Drops both forms of the queue. The caller must hold the state mutex, and advancing
// m_queue_generation is left to the caller as well.
void DaxIAP2Device::EmptyQueueLocked() {
  m_queue_uids.clear();
  m_queue_items.clear();
}

// Updates position, count, radio station and flags from a status record, and drops the stored
// queue when the device stops offering its list. Without a track pool nothing is recorded, not
// even m_queue_list_available.
VelmoraError DaxIAP2Device::OnNowPlayingPlayback(const DaxIAPPlayStatus* status) {
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingPlayback()",
         static_cast<void*>(this));
  if (!status || m_state_mutex_status != 0) return DAX_OK;
  // The record's bytes beside its named fields: the queue-list flag, the
  // radio station's playlist and the radio advertisement.
  const uint8_t queue_list = status->reserved1[0];
  uint64_t radio_playlist = 0;
  // The eight bytes start at offset 1, where a 64-bit read could be misaligned, so they are
  // copied. They are taken in the machine's own byte order, unlike the big-endian numbers in the
  // transfers.
  memcpy(&radio_playlist, &status->reserved1[1], sizeof radio_playlist);
  const uint8_t radio_ad = status->reserved1[9];

  pthread_mutex_lock(&m_state_mutex);
  IDaxPool* pool = m_track_pool;
  if (!pool) {
    pthread_mutex_unlock(&m_state_mutex);
    return DAX_OK;
  }
  pool->BeginChanges();
  // The record counts tracks from 0 and the pool from 1, so index 0 is stored as 1.
  pool->AddUint32(DAXMETANAME_NOWPLAYING_TRACK_INDEX, 0, static_cast<uint32_t>(status->now_playing_index + 1));
  pool->AddUint32(DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT, 0, status->now_playing_count);
  if (radio_playlist) pool->AddUint64(DAXMETANAME_VFS_IAP2_ITUNES_RADIO_UID, 0, radio_playlist);
  else pool->RemoveKey(DAXMETANAME_VFS_IAP2_ITUNES_RADIO_UID);
  uint32_t flags = 0;
  // The result is ignored on purpose: a pool without a flag word starts from 0, and the word is
  // created when the flags are written back below.
  Iap2TrackFlags(pool, &flags);
  // A new item's attributes rewrite the flag word: the flag kept beside it
  // still tells that the device offered the list before.
  const bool offered = (flags & kTrackQueueListAvailable) || m_queue_list_available;
  // Must follow the line above, which needs the previous value. For example, if a new item's
  // attributes cleared the pool bit while this member is still true, a report with queue_list 0
  // still counts as a withdrawal and empties the queue. A second such report finds neither set and
  // signals nothing.
  m_queue_list_available = queue_list != 0;
  bool queue_gone = false;
  if (m_queue_list_available) {
    flags |= kTrackQueueListAvailable;
  } else if (offered) {
    // The device no longer offers the list: what it gave is stale.
    flags &= ~kTrackQueueListAvailable;
    EmptyQueueLocked();
    ++m_queue_generation;
    queue_gone = true;
  }
  // An advertisement also sets the station bit. Without one, a nonzero playlist sets the station
  // bit, and a zero playlist leaves it as it was, so a bit set by OnNowPlayingPlaylistRadioStation
  // survives.
  if (radio_ad) {
    flags |= kTrackRadioAdvertisement | kTrackRadioStation;
  } else {
    if (radio_playlist) flags |= kTrackRadioStation;
    flags &= ~kTrackRadioAdvertisement;
  }
  pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, flags);
  pool->EndChanges();
  // Sent only when the list was withdrawn, and after the pool's changes are closed. Ordinary
  // position or count changes raise no event here.
  if (queue_gone) SignalUpdate(kNowPlayingTarget, kIap2NowPlayingUpdateEvent, 0, 0, 0, 0);
  m_engine.WritePool(pool);
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

// Puts finished cover art into the pool and hands it to DeliverArtwork under the transfer's UID. A
// transfer without bytes is treated as the track having no artwork: the image key is removed and
// the artwork flag cleared. Without a track pool it returns before any delivery.
VelmoraError DaxIAP2Device::OnNowPlayingCoverArt(DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingCoverArt()", self);
  if (!transfer || m_state_mutex_status != 0) return DAX_OK;
  const uint8_t* bytes = transfer->GetData();
  // A null data pointer forces the length to 0, so later steps need to test only the length before
  // using the bytes.
  const uint32_t length = bytes ? transfer->GetLength() : 0;
  pthread_mutex_lock(&m_state_mutex);
  IDaxPool* pool = m_track_pool;
  if (!pool) {
    pthread_mutex_unlock(&m_state_mutex);
    return DAX_OK;
  }
  pool->BeginChanges();
  uint32_t flags = 0;
  // Only an existing flag word is adjusted. Both artwork bits are cleared first, so a removed mark
  // from earlier cannot stand beside a newly received image.
  if (Iap2TrackFlags(pool, &flags)) {
    flags &= ~(kTrackArtworkRemoved | kTrackArtwork);
    if (length) flags |= kTrackArtwork;
    pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, flags);
  }
  if (length) pool->AddData(DAXMETANAME_IMAGE, 0, bytes, length, DAX_POOL_BINARY);
  else pool->RemoveKey(DAXMETANAME_IMAGE);
  pool->EndChanges();
  m_engine.WritePool(pool);

  // The pool got its own entry above; this blob is for delivery. With no bytes it stays empty and
  // is still delivered, provided the transfer has a UID.
  IDaxBlob* blob = nullptr;
  VelmoraError err = DaxCreateBlob(&blob);
  if (!err && length) err = blob->SetData(bytes, length);
  if (err) {
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnNowPlayingCoverArt() Error creating artwork: %e", self, err);
  } else if (transfer->GetUID()) {
    // A duration of 0 counts as unknown and is marked absent; 180000, for example, is passed on as
    // present.
    VelmoraIAPOptionalU32 duration = {static_cast<uint8_t>(transfer->Duration() != 0), transfer->Duration()};
    DeliverArtwork(transfer->GetUID(), blob, &duration);
  }
  // Releases this method's reference after delivery, and also when SetData failed on a blob that
  // had already been created.
  if (blob) blob->Release();
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

// Chooses the parser by file type: bare UIDs or full items. An unsupported type is logged and
// reported as DAX_OK, leaving the stored queue untouched.
VelmoraError DaxIAP2Device::OnNowPlayingPlaylist(DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnNowPlayingPlaylist()", self);
  if (!transfer) return DAX_OK;
  switch (transfer->FileType()) {
    case DaxIAP2FileTransfer::kFileTypePlaybackQueue:
      return OnNowPlayingPlaylist_UID_List(transfer);
    case DaxIAP2FileTransfer::kFileTypePlaybackQueueItems:
      return OnNowPlayingPlaylist_Item_List(transfer);
    default:
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnNowPlayingPlaylist: Unsupported transfer type received: %d", self, transfer->FileType());
      return DAX_OK;
  }
}

// Replaces the queue with a packed list of 8-byte big-endian UIDs. The transfer must not be null,
// which OnNowPlayingPlaylist has checked.
VelmoraError DaxIAP2Device::OnNowPlayingPlaylist_UID_List(DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnNowPlayingPlaylist_UID_List()", self);
  if (m_state_mutex_status != 0) return DAX_OK;
  const uint8_t* bytes = transfer->GetData();
  const size_t length = bytes ? transfer->GetLength() : 0;
  // A length that is no multiple of 8 is only warned about. A 20-byte transfer gives two UIDs, and
  // its last 4 bytes are ignored.
  if (length % 8)
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnNowPlayingPlaylist_UID_List: Received NowPlaying playlist with wrong number of bytes (%zu)", self,
           length);
  const size_t entries = length / 8;
  pthread_mutex_lock(&m_state_mutex);
  uint32_t announced = 0;
  if (m_track_pool) {
    m_track_pool->Lock();
    if (m_track_pool->GetUint32(DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT, 0, 0, &announced) != DAX_OK) announced = 0;
    m_track_pool->Unlock();
  }
  // The count from the latest playback status serves only as a cross-check. On a mismatch the
  // transfer's own count is used.
  if (announced != entries)
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->OnNowPlayingPlaylist_UID_List: Playlist transfer content does not match value from latest "
           "PlaybackAttributes!",
           self);
  // Built aside, so that a failed growth leaves the queue as it was.
  DaxArray<uint64_t> uids(1);
  // The limit is tested before the cast to 32 bits, so a huge count is refused rather than cut
  // down to a small one. Both failures return out of memory.
  if (entries > kMostQueueUIDs || uids.resize(static_cast<uint32_t>(entries)) != DAX_OK) {
    pthread_mutex_unlock(&m_state_mutex);
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnNowPlayingPlaylist_UID_List: Error allocating memory for NowPlaying playlist UID storage: %e",
           self, DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  for (uint32_t i = 0; i < uids.length(); ++i) uids[i] = Iap2DeviceQueueBig(bytes + 8 * static_cast<size_t>(i), 8);
  // The swap cannot leave a half-filled queue for a reader. The items are then cleared, because
  // the queue is held in one form at a time.
  m_queue_uids.swap(uids);
  m_queue_items.clear();
  // The counter moves even when no event is sent, so a reader comparing generations from ReadQueue
  // still notices the new list.
  ++m_queue_generation;
  if (m_queue_list_available)
    SignalUpdate(kNowPlayingTarget, kIap2NowPlayingUpdateEvent, 0, 0, static_cast<uint32_t>(entries), 0);
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

// Replaces the queue with fully described items. Both forms are emptied before parsing, so UIDs
// from an earlier transfer never stand beside the new items. The generation and the event follow
// only a successful parse.
VelmoraError DaxIAP2Device::OnNowPlayingPlaylist_Item_List(DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnNowPlayingPlaylist_Item_List()", self);
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  EmptyQueueLocked();
  VelmoraError err = ParsePlaylistItemsFromTransfer(transfer, &m_queue_items);
  if (!err) {
    uint32_t announced = 0;
    if (m_track_pool) {
      m_track_pool->Lock();
      if (m_track_pool->GetUint32(DAXMETANAME_NOWPLAYING_PLAYLIST_COUNT, 0, 0, &announced) != DAX_OK) announced = 0;
      m_track_pool->Unlock();
    }
    if (announced != m_queue_items.length())
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnNowPlayingPlaylist_Item_List: Playlist transfer content does not match value from latest "
             "PlaybackAttributes!",
             self);
    ++m_queue_generation;
    if (m_queue_list_available)
      SignalUpdate(kNowPlayingTarget, kIap2NowPlayingUpdateEvent, 0, 0, m_queue_items.length(), 0);
  }
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

// Decodes a header of two 8-byte parameters, the item count (id 0) and the start index (id 1),
// followed by item groups with id 2. Each parameter is a 2-byte length that includes its own
// 4-byte header, a 2-byte id, then the content, all big-endian. The caller holds the state mutex
// when items is the member queue.
VelmoraError DaxIAP2Device::ParsePlaylistItemsFromTransfer(DaxIAP2FileTransfer* transfer,
                                                           DaxArray<VelmoraIAPMediaItem>* items) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->ParsePlaylistItemsFromTransfer()", self);
  if (!transfer || !items) return DAXERR_INVALID_ARG;
  const uint8_t* data = transfer->GetData();
  const size_t length = data ? transfer->GetLength() : 0;
  // Only the low bytes of the two header parameters are checked.
  if (length < 8 || data[1] != 8 || data[3] != 0) {
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ParsePlaylistItemsFromTransfer: Invalid MediaItemCount encoding: %e", self, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  // The second parameter occupies bytes 8 to 15, so its length and id sit at offsets 8 and 10 and
  // its value at 12. The start index is only logged; items are stored from position 0.
  if (length < 16 || data[9] != 8 || data[11] != 1) {
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ParsePlaylistItemsFromTransfer: Invalid MediaItemStartIndex encoding: %e", self, DAXERR_CORRUPT);
    return DAXERR_CORRUPT;
  }
  const uint32_t announced = static_cast<uint32_t>(Iap2DeviceQueueBig(data + 4, 4));
  const uint32_t start_index = static_cast<uint32_t>(Iap2DeviceQueueBig(data + 12, 4));
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, " Transfer contains %u items, start_index = %u",
         announced, start_index);
  // The announced count sizes nothing by itself: no more entries than the
  // bytes that follow can hold (4 bytes each at least), and the array
  // grows as they decode.
  const size_t room = (length - 16) / 4;
  // A 56-byte transfer announcing 1000 items has room for (56 - 16) / 4 = 10, so kept is 10. The
  // limit below is applied to this number, not to the announced one.
  const uint32_t kept = announced < room ? announced : static_cast<uint32_t>(room);
  if (kept > kMostQueueItems) {
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->ParsePlaylistItemsFromTransfer: Error allocating media item storage: %e", self,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  items->resize(0);
  DaxIAP2Message::Group group;
  size_t at = 16;
  uint32_t decoded = 0;
  // The subtraction cannot wrap: at starts at 16, which the header check guarantees, and advances
  // only by lengths that fit in the bytes left. Bytes after the last announced item are ignored.
  while (decoded < announced && length - at >= 4) {
    const size_t entry_length = static_cast<size_t>(Iap2DeviceQueueBig(data + at, 2));
    const uint32_t id = static_cast<uint32_t>(Iap2DeviceQueueBig(data + at + 2, 2));
    // An entry longer than the bytes left is as wrong as one too short.
    if (entry_length <= 3 || entry_length > length - at) {
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ParsePlaylistItemsFromTransfer: media item length=%d is wrong: %e", self,
             static_cast<int>(entry_length), DAXERR_CORRUPT);
      return DAXERR_CORRUPT;
    }
    if (id != 2) {
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ParsePlaylistItemsFromTransfer: media item id=%d is wrong: %e", self, static_cast<int>(id),
             DAXERR_INVALID_REQUEST);
      return DAXERR_INVALID_REQUEST;
    }
    // Decode gets only the content after the 4-byte header, 16 bytes for an entry of length 20.
    // The group object is reused from item to item.
    VelmoraError err = group.Decode(data + at + 4, entry_length - 4);
    if (err) {
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ParsePlaylistItemsFromTransfer: failed to parse MediaItemGroup: %e", self, err);
      return err;
    }
    VelmoraIAPMediaItemView view;
    // Zeroing marks every field absent, so parameters the item does not carry stay absent.
    memset(&view, 0, sizeof view);
    // The item's texts: in the transfer's bytes or here, until Store copies them.
    DaxIAP2Texts texts;
    // Has one bit per parameter id that was found, and tells Store which fields the view holds. An
    // item with UID, title and artist has bits 0, 1 and 12, giving 0x1003.
    uint64_t mask = 0;
    for (uint32_t i = 0; i < group.Count(); ++i) {
      const DaxIAP2Message::Group::Entry& p = group.At(i);
      VelmoraIAPOptionalString* text = nullptr;
      switch (p.id) {
        case 0x00:
          // A UID of any other length is skipped, and the item is kept without one instead of
          // failing the whole transfer.
          if (p.length == 8) {
            view.PersistentIdentifier.Present = 1;
            view.PersistentIdentifier.Value = Iap2DeviceQueueBig(p.data, 8);
            mask |= 1ull << 0;
          }
          break;
        case 0x01: text = &view.Title; break;
        case 0x06: text = &view.AlbumTitle; break;
        case 0x0C: text = &view.Artist; break;
        case 0x0E: text = &view.AlbumArtist; break;
        case 0x10: text = &view.Genre; break;
        case 0x12: text = &view.Composer; break;
        default: break;
      }
      if (text && !Iap2QueueText(p, &texts, text)) {
        DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ParsePlaylistItemsFromTransfer: Error storing media item: %e", self, DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
      // An empty text leaves Present at 0, so its bit stays clear, as if the parameter had not
      // been sent.
      if (text && text->Present) mask |= 1ull << p.id;
    }
    // Grows by doubling, never beyond the entries the bytes can hold.
    if (items->length() == items->capacity()) {
      // With kept at 40 the requested capacities are 16, 32 and then 40 instead of 64. The last
      // adjustment makes sure there is always a request for at least one more entry.
      uint32_t want = items->capacity() ? items->capacity() * 2 : 16;
      if (want > kept) want = kept;
      if (want <= items->length()) want = items->length() + 1;
      if (items->reserve(want) != DAX_OK) {
        DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->ParsePlaylistItemsFromTransfer: Error allocating media item storage: %e", self,
               DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
    }
    if (items->resize(decoded + 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    // Store has to run inside this pass, because the view's text pointers may refer to texts,
    // which is destroyed when the pass ends.
    err = (*items)[decoded].Store(view, mask);
    if (err) {
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ParsePlaylistItemsFromTransfer: Error storing media item: %e", self, err);
      return err;
    }
    const VelmoraIAPMediaItem& item = (*items)[decoded];
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, " Item %u (UID = %llu)", decoded,
           static_cast<unsigned long long>(item.PersistentIdentifier.Value));
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, "  -> Title = %s",
           item.Title.Value ? item.Title.Value : "");
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, "  -> AlbumTitle = %s",
           item.AlbumTitle.Value ? item.AlbumTitle.Value : "");
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, "  -> Artist = %s",
           item.Artist.Value ? item.Artist.Value : "");
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, "  -> AlbumArtist = %s",
           item.AlbumArtist.Value ? item.AlbumArtist.Value : "");
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, "  -> Genre = %s",
           item.Genre.Value ? item.Genre.Value : "");
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_FINEST, "  -> Composer = %s",
           item.Composer.Value ? item.Composer.Value : "");
    ++decoded;
    at += entry_length;
  }
  // Reached when the bytes ran out early. If 5 items are announced and a 76-byte transfer holds
  // three entries of 20 bytes, room is 15 and kept is 5, so the array grows to 5 with the last two
  // empty. This is a warning, not an error.
  if (decoded < announced) {
    DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ParsePlaylistItemsFromTransfer: item count = %u <-> decoded count = %u missmatch!", self, announced,
           decoded);
    // The announced entries stay, the undecoded ones empty, as far as
    // the bytes could have held them.
    if (kept > decoded && items->resize(kept) != DAX_OK) {
      DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->ParsePlaylistItemsFromTransfer: Error allocating media item storage: %e", self,
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return DAX_OK;
}

// Handles an explicitly empty queue. Unlike the two list handlers, it signals without looking at
// m_queue_list_available.
VelmoraError DaxIAP2Device::OnEmptyNowPlayingPlaylist() {
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnEmptyNowPlayingPlaylist()",
         static_cast<void*>(this));
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  EmptyQueueLocked();
  ++m_queue_generation;
  SignalUpdate(kNowPlayingTarget, kIap2NowPlayingUpdateEvent, 0, 0, 0, 0);
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

// Stores the radio station's name, or removes it when the name is empty, and keeps the station
// flag in step with it. The text is prepared before the mutex is taken, which keeps the locked
// section short.
VelmoraError DaxIAP2Device::OnNowPlayingPlaylistRadioStation(const DaxArray<uint8_t>& name) {
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, "OnNowPlayingPlaylistRadioStation()");
  if (m_state_mutex_status != 0) return DAX_OK;
  // The name's bytes up to a NUL, if it has one.
  const uint32_t size = static_cast<uint32_t>(DaxIAP2Message::Group::Entry::TextLength(name.data(), name.length()));
  DaxString text;
  if (size) text.assign(reinterpret_cast<const char*>(name.data()), size, DAX_CHARSET_UTF8);
  const bool named = size && text.c_str()[0];
  pthread_mutex_lock(&m_state_mutex);
  IDaxPool* pool = m_track_pool;
  if (pool) {
    pool->BeginChanges();
    if (named) pool->AddString(DAXMETANAME_VFS_IAP2_ITUNES_RADIO_STATION, 0, text.c_str());
    else pool->RemoveKey(DAXMETANAME_VFS_IAP2_ITUNES_RADIO_STATION);
    uint32_t flags = 0;
    // As with cover art, a pool that has no flag word yet does not get one here.
    if (Iap2TrackFlags(pool, &flags)) {
      if (named) flags |= kTrackRadioStation;
      else flags &= ~kTrackRadioStation;
      pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, flags);
    }
    pool->EndChanges();
  }
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

// Records the playing application's two names. A null leaves that name as it was, while an empty
// string clears it and removes its pool key.
VelmoraError DaxIAP2Device::OnNowPlayingAppName(const char* display_name, const char* bundle_id) {
  DAXLOG(s_iap2_device_now_playing_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->OnNowPlayingAppName(%s, %s)",
         static_cast<void*>(this), display_name ? display_name : "(null)", bundle_id ? bundle_id : "(null)");
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  IDaxPool* pool = m_track_pool;
  bool changed = false;
  const struct {
    const char* value;
    DaxString* stored;
    const char* key;
  } kNames[] = {{display_name, &m_np_app_name, DAXMETANAME_NOWPLAYING_APP_DISPLAY_NAME},
                {bundle_id, &m_np_bundle_id, DAXMETANAME_NOWPLAYING_APP_BUNDLE_NAME}};
  for (const auto& n : kNames) {
    // An unchanged name is skipped, so repeated reports of the same application raise no event.
    if (!n.value || strcmp(n.value, n.stored->c_str()) == 0) continue;
    // If the copy fails, the pool is left alone too, so the stored name and the pool keep agreeing
    // and the next report tries again.
    if (n.stored->assign(n.value) != DAX_OK) continue;
    changed = true;
    // The names are remembered even without a pool, and the change is still signalled.
    if (!pool) continue;
    if (n.value[0]) pool->AddString(n.key, 0, n.value);
    else pool->RemoveKey(n.key);
  }
  // One event covers both names, however many of them changed.
  if (changed) {
    if (pool) m_engine.WritePool(pool);
    SignalUpdate(kDeviceTarget, kIap2NowPlayingUpdateEvent, 0, 0, 0, 0);
  }
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::OnShuffleMode(uint8_t mode) {
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  // iAP2 0 off, 1 songs, 2 albums; the media engine's 1, 3, 4. Another
  // value keeps what was known, and the targets still hear it.
  static const int32_t kShuffle[] = {1, 3, 4};
  // Mode 2, albums, becomes 4. The test also guards the table: a mode of 7 reads nothing from it
  // and leaves m_shuffle as it was.
  if (mode < 3) m_shuffle = kShuffle[mode];
  SignalUpdate(kNowPlayingTarget, kIap2NowPlayingShuffleEvent, static_cast<uint32_t>(m_shuffle), 0, 0, 0);
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::OnRepeatMode(uint8_t mode) {
  if (m_state_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_state_mutex);
  // iAP2 0 off, 1 one, 2 all; the media engine's 0 off, 2 one, 1 all.
  static const int32_t kRepeat[] = {0, 2, 1};
  // One and all trade numbers between the two sides: mode 1 becomes 2 and mode 2 becomes 1. As
  // with shuffle, a mode of 3 or more keeps the old value and is still signalled.
  if (mode < 3) m_repeat = kRepeat[mode];
  SignalUpdate(kNowPlayingTarget, kIap2NowPlayingRepeatEvent, static_cast<uint32_t>(m_repeat), 0, 0, 0);
  pthread_mutex_unlock(&m_state_mutex);
  return DAX_OK;
}

// Takes a snapshot under one lock, so the generation, UIDs and item count belong to the same
// queue. Each output may be null if not wanted. With a queue held as UIDs the item count is 0, and
// with one held as items the UID array comes back empty.
VelmoraError DaxIAP2Device::ReadQueue(uint32_t* generation, DaxArray<uint64_t>* uids, uint32_t* item_count) {
  // The readers report an unusable mutex as not connected, whereas the handlers silently return
  // DAX_OK.
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = DAX_OK;
  if (generation) *generation = m_queue_generation;
  if (item_count) *item_count = m_queue_items.length();
  if (uids) {
    // Earlier contents of the caller's array are dropped first, so the result replaces them rather
    // than being added to them.
    uids->resize(0);
    err = uids->append(m_queue_uids.data(), m_queue_uids.length());
  }
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}

// Fetches one item of a queue held as items. The queue can change between ReadQueue and this call,
// so the index is checked again under the lock; one that is now out of range gives
// DAXERR_NOT_FOUND and leaves out untouched. Comparing generations tells a caller whether its
// items come from one queue.
VelmoraError DaxIAP2Device::ReadQueueItem(uint32_t index, VelmoraIAPMediaItem* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  VelmoraError err = index < m_queue_items.length() ? DAX_OK : DAXERR_NOT_FOUND;
  if (!err) out->Assign(m_queue_items[index]);
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}
