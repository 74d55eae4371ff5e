// The device's media-library access: the one media-library client, the
// libraries the device announced, when the local library is complete
// (browsing ready), and the device's library events relayed to the client.
// The engine's control thread reports; the device core's threads ask.

#include <string.h>

#include "DaxIAP2Device.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIap2DeviceLibraryLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_device_library_log(kIap2DeviceLibraryLogDescription);

// Every library signal below carries this event number; the target and, for a query, its id tell
// the receivers apart.
const uint32_t kIap2LibraryUpdateEvent = 21;
/// The client did not announce the service asked for (its flag bit clear).
const VelmoraError kIap2LibraryServiceNotOffered = 112;
/// Browsing by collection is not possible (no listing client).
const VelmoraError kIap2LibraryNoListings = 113;

}  // namespace

// The number is a snapshot: the table can grow or be cleared as soon as the mutex is released, so
// it must not be used as a lasting bound.
uint32_t DaxIAP2Device::LibraryCount() {
  if (m_library_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_library_mutex);
  uint32_t n = m_libraries.length();
  pthread_mutex_unlock(&m_library_mutex);
  return n;
}

// Becomes true in SetMediaLibraryProgress when the local library reaches 100 percent, and false
// again when that library's updates are stopped.
bool DaxIAP2Device::BrowsingReady() {
  if (m_library_mutex_status != 0) return false;
  pthread_mutex_lock(&m_library_mutex);
  bool ready = m_browsing_ready;
  pthread_mutex_unlock(&m_library_mutex);
  return ready;
}

VelmoraError DaxIAP2Device::OnMediaLibraryInformation(const char* name, const char* unique_id, uint8_t type) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryInformation(%s, %s, %d)", self, name,
         unique_id, type);
  // Types other than 0 and 2 are refused before any state changes. Type 0 is the device's local
  // library.
  if (type != 0 && type != 2) return DAXERR_INVALID_REQUEST;
  if (type == 0) {
    // The local library's identifier serves as the device's UUID just when the engine does not
    // expect a separate UUID message; otherwise it would overwrite or pre-empt the real one. It is
    // written under the state mutex, not the library mutex.
    if (!m_engine.IsDeviceUUIDExpected() && m_state_mutex_status == 0) {
      pthread_mutex_lock(&m_state_mutex);
      m_uuid.assign(unique_id);
      pthread_mutex_unlock(&m_state_mutex);
    }
    // Sent for the local library even if its identifier was not taken as the UUID.
    m_signal.broadcast_bitwise_or(kReady);
  }
  LibraryEntry entry = {DaxSharedRef<VelmoraIAPMediaLibraryInformation>(), false, -1, 0, 0, DaxSharedRef<DaxString>(),
                        0, 0, 0};
  if (DaxSharedRef<VelmoraIAPMediaLibraryInformation>::Make(&entry.info) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  VelmoraIAPMediaLibraryInformationView view;
  // Zeroing marks all other fields of the view as not present, so the stored record claims nothing
  // beyond name, identifier and type.
  memset(&view, 0, sizeof view);
  view.Name.Present = 1;
  view.Name.Value = name;
  view.UniqueIdentifier.Present = 1;
  view.UniqueIdentifier.Value = unique_id;
  view.Type.Present = 1;
  view.Type.Value = type;
  if (entry.info->Store(view) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Without a mutex the table cannot be used, so the library is not recorded and the call still
  // succeeds.
  if (m_library_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_library_mutex);
  // The library enters the table before the client is told, so a client that reacts by starting
  // updates finds it there.
  if (m_libraries.append(entry) != DAX_OK) {
    // Not kept: a client told of it could not start its updates.
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnMediaLibraryInformation: the library %s cannot be kept: %e", self, unique_id,
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  if (!client) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  // The client gets the reference held by the local entry, not the one in the table, so the record
  // stays alive even if the table is cleared in the meantime.
  VelmoraError err = CallLibraryClient([&] { return client->OnOnMediaLibraryInformation(&entry.info); });
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::OnMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update) {
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryUpdate()", static_cast<void*>(this));
  if (m_library_mutex_status != 0 || !update.get()) return DAX_OK;
  pthread_mutex_lock(&m_library_mutex);
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  if (!client) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  const MediaLibraryUpdateInfo& u = *update.get();
  // Null when the update names no library. Both loops below then end at once, so the comparison
  // does not see a null id, but the client still hears the update.
  const char* id = u.MediaLibraryUniqueIdentifier.Present ? u.MediaLibraryUniqueIdentifier.Value : nullptr;
  // A stored null identifier compares as an empty text. Both loops go on after a match, so a
  // library that was announced twice has all its entries brought up to date.
  auto is_updated = [id](const LibraryEntry& e) {
    return e.info.get() && strcmp(e.info->UniqueIdentifier.Value ? e.info->UniqueIdentifier.Value : "", id) == 0;
  };
  // The revision is kept before the client hears the update: a pause and
  // resume while the client handles it (the mutex released) resumes from
  // here instead of asking the device for this update again. The count,
  // which browsing hands out as the content's version, moves only once the
  // client has the content.
  for (uint32_t i = 0; id && u.MediaLibraryRevision.Present && i < m_libraries.length(); ++i) {
    LibraryEntry& e = m_libraries[i];
    // There is a revision text to overwrite once StartMediaLibraryUpdates has succeeded for this
    // library; before that the revision is not kept.
    if (is_updated(e) && e.last_revision.get()) e.last_revision->assign(u.MediaLibraryRevision.Value);
  }
  // The client's own result is not used: the update is counted below whatever it returns.
  CallLibraryClient([&] {
    client->OnOnMediaLibraryUpdate(&update);
    return DAX_OK;
  });
  bool hiding_changed = false;
  // The table is searched afresh instead of reusing the earlier matches, because it may have
  // changed while the client was running.
  for (uint32_t i = 0; id && i < m_libraries.length(); ++i) {
    LibraryEntry& e = m_libraries[i];
    if (!is_updated(e)) continue;
    ++e.update_count;
    if (u.PlayAllSongsCapable.Present) e.play_all_songs_capable = u.PlayAllSongsCapable.Value;
    // A value equal to the known one is no change, so repeated updates do not send the signal
    // again.
    if (u.MediaLibraryIsHidingRemoteItems.Present && e.hiding_remote_items != u.MediaLibraryIsHidingRemoteItems.Value) {
      e.hiding_remote_items = u.MediaLibraryIsHidingRemoteItems.Value;
      hiding_changed = true;
    }
  }
  // Media-library mutex, then the events mutex.
  if (hiding_changed) SignalUpdate(kDeviceTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  pthread_mutex_unlock(&m_library_mutex);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::StartMediaLibraryInformation(IDaxIAPMediaLibraryAccess* client, uint32_t flags) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryInformation(%p, %u)", self,
         static_cast<void*>(client), flags);
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  if (!client) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryInformation: NULL interface pointer received: %e", self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // One client at a time: the present one has to be stopped before another can attach.
  if (m_library_client) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryInformation: interface already attached: %e", self, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  m_library_client = client;
  m_library_flags = flags;
  // Derived from the client and bit 2 of its flags, so it has to be renewed wherever either of
  // them changes. The release store pairs with the acquire load in IsCollectionListingReady, which
  // reads it without the mutex.
  __atomic_store_n(&m_listing_ready, (m_library_client && (m_library_flags & 2)) ? 1u : 0u, __ATOMIC_RELEASE);
  VelmoraError err = DAX_OK;
  if (!m_info_started) {
    // The device announces its libraries anew after the start, so entries from an earlier session
    // are dropped first; otherwise they would be listed twice.
    m_libraries.clear();
    err = m_engine.StartMediaLibraryInformation();
    if (err) {
      // Undoes the attach, so that a new attempt is not refused because a client is already
      // attached.
      m_library_client = nullptr;
      m_library_flags = 0;
      __atomic_store_n(&m_listing_ready, (m_library_client && (m_library_flags & 2)) ? 1u : 0u, __ATOMIC_RELEASE);
      pthread_mutex_unlock(&m_library_mutex);
      return err;
    }
    m_info_started = true;
  } else {
    // Announced before this client came: it hears them now.
    for (uint32_t i = 0; i < m_libraries.length(); ++i) {
      // Called directly with the library mutex held for the whole replay, so the table cannot
      // change under the loop.
      err = client->OnOnMediaLibraryInformation(&m_libraries[i].info);
      if (err) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->StartMediaLibraryInformation: OnOnMediaLibraryInformation callback returned %e", self, err);
        pthread_mutex_unlock(&m_library_mutex);
        return err;
      }
    }
  }
  pthread_mutex_unlock(&m_library_mutex);
  // Runs after the library mutex is released. A failure is merely logged, since the library side
  // has already started.
  VelmoraError np = HandleNowPlayingUpdates(true);
  if (np)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->StartMediaLibraryInformation: Could not restart NowPlayingUpdates: %e", self, np);
  return DAX_OK;
}

// Before the client is cleared, the method waits for a running callback to end, so the client is
// not detached in the middle of one. The library table is left as it is; the next start clears it.
VelmoraError DaxIAP2Device::StopMediaLibraryInformation() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryInformation()", self);
  if (m_library_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_library_mutex);
  if (!m_info_started) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StopMediaLibraryInformation: interface not attached: %e", self, DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  while (m_callback_running && m_library_cond.status() == 0) m_library_cond.Wait(&m_library_mutex);
  // Paused by the status word: the device side is stopped already.
  if (!(m_library_status & 1)) m_engine.StopMediaLibraryInformation();
  // Cleared whatever the engine's stop returned, so a new client can attach even if the device
  // could not be told.
  m_info_started = false;
  m_library_client = nullptr;
  m_library_flags = 0;
  __atomic_store_n(&m_listing_ready, (m_library_client && (m_library_flags & 2)) ? 1u : 0u, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&m_library_mutex);
  VelmoraError np = HandleNowPlayingUpdates(false);
  if (np)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->StopMediaLibraryInformation: Could not restart NowPlayingUpdates: %e", self, np);
  return DAX_OK;
}

VelmoraError DaxIAP2Device::SignalMediaLibraryQueryUpdate(uint32_t query_id) {
  // The query id travels in the last argument, where the other signals of this unit pass 0. No
  // library state is touched, so no mutex is needed.
  SignalUpdate(kQueryTarget, kIap2LibraryUpdateEvent, 0, 0, 0, query_id);
  return DAX_OK;
}

// The client reports how far it has read a library. The first 100 for the local library makes
// browsing ready; every other valid report succeeds without effect.
VelmoraError DaxIAP2Device::SetMediaLibraryProgress(const char* uid, uint32_t percent) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_FINEST, "[0x%p]->SetMediaLibraryProgress(%s, %u)", self,
         uid ? uid : "<NULL>", percent);
  if (percent > 100 || !uid) return DAXERR_INVALID_ARG;
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  if (!m_library_client) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAXERR_NOT_CONNECTED;
  }
  // True just when uid names a library of type 0; an unknown identifier leaves it false and is not
  // treated as an error.
  bool local = false;
  for (uint32_t i = 0; i < m_libraries.length() && !local; ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    local = info && info->Type.Value == 0 && info->UniqueIdentifier.Value &&
            strcmp(info->UniqueIdentifier.Value, uid) == 0;
  }
  // This lets the change happen once: a report of 99, a 100 for a library of type 2 and a second
  // 100 all end here.
  if (m_browsing_ready || percent != 100 || !local) {
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  // Set before the signals, so that a receiver who asks BrowsingReady in response finds it true.
  m_browsing_ready = true;
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO,
         "[0x%p]->SetMediaLibraryProgress: medialibrary.browsing_ready=true", self);
  if (m_library_flags & 2)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->SetMediaLibraryProgress: SignalUpdate(DAXIAP2EVENT_DEVICE_CONTAINER) -> browsing ready", self);
  // The flag tests around the two signals choose the log lines; the signals themselves go out
  // whatever the flags are.
  SignalUpdate(kDeviceTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  if (m_library_flags & 1)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->SetMediaLibraryProgress: SignalUpdate(DAXIAP2EVENT_NOW_PLAYING_CONTAINER) -> NowPlaying playlist "
           "metadata ready",
           self);
  SignalUpdate(kNowPlayingTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  pthread_mutex_unlock(&m_library_mutex);
  // The mutex has been released by now, as for the other calls of HandleNowPlayingUpdates in this
  // unit.
  VelmoraError np = HandleNowPlayingUpdates(true);
  if (np)
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->SetMediaLibraryProgress: Could not restart NowPlayingUpdates: %e", self, np);
  return DAX_OK;
}

namespace {

const uint32_t kIap2PlaylistContainedItemList = 0x80;  // the playlist's items by content transfer

/// One empty parameter per requested property, in id order: 0 or 12.
VelmoraError Iap2LibraryProperties(DaxIAP2Message::Group* group, uint64_t mask, const uint8_t* ids, size_t count) {
  // The id list decides what can be asked for: a mask bit whose id is not listed is ignored. A
  // mask of 0x5 with the item ids adds the empty parameters 0 and 2.
  for (size_t i = 0; i < count; ++i)
    if ((mask >> ids[i]) & 1)
      if (group->AddParam(ids[i], nullptr, 0) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}
// The ids are also bit positions in the 64-bit mask. Ids 20 to 24 and 26 are left out, so setting
// those bits requests nothing. With one-byte elements, sizeof gives the number of ids.
const uint8_t kIap2ItemPropertyIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 25, 27};
const uint8_t kIap2ContentPropertyIds[] = {0, 1, 6, 12, 14, 16, 18};

}  // namespace

// The caller must hold the library mutex and use the result while holding it, since the pointer
// refers into the table and becomes invalid when the table changes. A null or unknown id gives
// null; of duplicates the first is returned.
DaxIAP2Device::LibraryEntry* DaxIAP2Device::FindLibrary(const char* unique_id) {
  for (uint32_t i = 0; unique_id && i < m_libraries.length(); ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    if (info && info->UniqueIdentifier.Value && strcmp(info->UniqueIdentifier.Value, unique_id) == 0)
      return &m_libraries[i];
  }
  return nullptr;
}

// Turns the three property masks of an entry into the three groups of the request. A first start
// and a resume after a pause both come through here, so both ask the device for the same
// properties. The caller holds the library mutex.
VelmoraError DaxIAP2Device::SendLibraryUpdatesStart(const LibraryEntry& entry, const char* revision) {
  DaxIAP2Message::Group items, playlists, content;
  if (Iap2LibraryProperties(&items, entry.item_properties, kIap2ItemPropertyIds, sizeof kIap2ItemPropertyIds)) {
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryUpdates: error creating item MessageGroup: %e", static_cast<void*>(this),
           DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // Parameter 0 always, 1 to 7 by their bits (7 only with a content mask).
  VelmoraError err = playlists.AddParam(0, nullptr, 0) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  // With playlist properties 0xA2, bits 1, 5 and 7 are set: the group gets parameters 0, 1 and 5,
  // and 7 as well if there is a content mask. Without content properties a request for the
  // contained items would ask for items with no fields.
  for (uint32_t id = 1; !err && id <= 7; ++id)
    if ((entry.playlist_properties >> id) & 1 && (id != 7 || entry.content_properties))
      err = playlists.AddParam(id, nullptr, 0) == DAX_OK ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  if (err) {
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryUpdates: error creating playlist MessageGroup: %e", static_cast<void*>(this), err);
    return err;
  }
  if (Iap2LibraryProperties(&content, entry.content_properties, kIap2ContentPropertyIds,
                            sizeof kIap2ContentPropertyIds)) {
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryUpdates: error creating playlist content MessageGroup: %e",
           static_cast<void*>(this), DAXERR_OUT_OF_MEMORY);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The revision goes through unchanged; null means that none is known.
  return m_engine.StartMediaLibraryUpdates(entry.info->UniqueIdentifier.Value, revision, items, playlists, content);
}

VelmoraError DaxIAP2Device::StartMediaLibraryUpdates(const char* uid, const VelmoraIAPMediaLibraryUpdateArguments* args) {
  void* self = static_cast<void*>(this);
  // Read before args is checked because the log line needs it, hence the null test here.
  const char* revision = args ? args->last_known_revision : nullptr;
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartMediaLibraryUpdates(%s, %s)", self,
         uid ? uid : "<NULL>", revision ? revision : "<NULL>");
  if (!args) return DAXERR_INVALID_ARG;
  if (m_library_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_library_mutex);
  VelmoraError err = DAX_OK;
  // A copy, because the contained-items bit may be taken out below while the caller's arguments
  // stay as they are.
  uint32_t playlist_mask = args->playlist_properties;
  LibraryEntry* entry = nullptr;
  if (!m_info_started || !m_library_client) {
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StartMediaLibraryUpdates: interface not attached/started: %e", self, DAXERR_NOT_AVAILABLE);
    err = DAXERR_NOT_AVAILABLE;
  } else if (playlist_mask & kIap2PlaylistContainedItemList) {
    // Starts at 0, so a query that fills in nothing counts as an unsuitable version and the
    // request is refused.
    uint8_t version = 0;
    m_engine.GetFileTransferSessionVersion(&version);
    if (version != 2) {
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartMediaLibraryUpdates: VELMORA_IAP_MEDIAPLAYLIST_CONTAINED_ITEM_LIST requires a file transfer "
             "session version 2: %e",
             self, DAXERR_NOT_AVAILABLE);
      err = DAXERR_NOT_AVAILABLE;
    } else if (!args->playlist_content_properties) {
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->StartMediaLibraryUpdates: removing VELMORA_IAP_MEDIAPLAYLIST_CONTAINED_ITEM_LIST due to empty "
             "playlist_content_flags!",
             self);
      // The rest of the request remains valid, so just this bit goes: 0xA0 becomes 0x20, and
      // playlists still list their items by identifier.
      playlist_mask &= ~kIap2PlaylistContainedItemList;
    }
  }
  // Bits 5 and 7 are the two ways to get a playlist's content. Having neither is allowed, so this
  // warns and goes on.
  if (!err && !(playlist_mask & (0x20 | kIap2PlaylistContainedItemList)))
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->StartMediaLibraryUpdates: neither UID nor ITEM list specified! Playlist content will not be "
           "available.",
           self);
  if (!err) {
    entry = FindLibrary(uid);
    if (!entry) {
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartMediaLibraryUpdates: invalid MediaLibraryUniqueIdentifier detected: %e", self,
             DAXERR_INVALID_ARG);
      err = DAXERR_INVALID_ARG;
    } else if (entry->updates_started) {
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StartMediaLibraryUpdates: updates for this ID already started: %e", self, DAXERR_NOT_AVAILABLE);
      err = DAXERR_NOT_AVAILABLE;
    }
  }
  if (!err) {
    // The changes are made on a copy, so the table's entry keeps its old masks and stays stopped
    // if a later step fails.
    LibraryEntry wanted = *entry;
    wanted.item_properties = args->media_item_properties;
    wanted.playlist_properties = playlist_mask;
    wanted.content_properties = args->playlist_content_properties;
    DaxSharedRef<DaxString> kept;
    // The revision text is allocated before the device is asked: once the updates run, nothing is
    // left that could fail and leave them running unrecorded. A null revision is kept as an empty
    // text, which the resume turns back into null.
    if (DaxSharedRef<DaxString>::Make(&kept) != DAX_OK || kept->assign(revision ? revision : "") != DAX_OK) {
      err = DAXERR_OUT_OF_MEMORY;
    } else {
      err = SendLibraryUpdatesStart(wanted, revision);
      if (err) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->StartMediaLibraryUpdates: StartMediaLibraryUpdates failed: %e", self, err);
      } else {
        wanted.updates_started = true;
        // From here on OnMediaLibraryUpdate overwrites this text with each revision it receives,
        // so a resume starts from the newest one.
        wanted.last_revision = kept;
        *entry = wanted;
      }
    }
  }
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

// If the engine refuses the stop, the entry stays started, so the call can be repeated. While the
// updates are paused the engine is not asked, and just the entry changes.
VelmoraError DaxIAP2Device::StopMediaLibraryUpdates(const char* uid) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryUpdates(%s)", self,
         uid ? uid : "<NULL>");
  if (m_library_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_library_mutex);
  LibraryEntry* entry = FindLibrary(uid);
  VelmoraError err = DAX_OK;
  if (!entry) {
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StopMediaLibraryUpdates: invalid MediaLibraryUniqueIdentifier detected: %e", self, DAXERR_INVALID_ARG);
    err = DAXERR_INVALID_ARG;
  } else if (!entry->updates_started) {
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->StopMediaLibraryUpdates: updates for this ID not started: %e", self, DAXERR_NOT_AVAILABLE);
    err = DAXERR_NOT_AVAILABLE;
  } else if (!(m_library_status & 2)) {
    // Paused by the status word: the device side is stopped already.
    err = m_engine.StopMediaLibraryUpdates(uid, true);
    if (err)
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->StopMediaLibraryUpdates: StopMediaLibraryUpdates failed: %e", self, err);
  }
  bool local = false;
  if (!err) {
    // Also stops a later resume from starting this library again, since SetMediaLibraryStatus
    // skips entries that are not started.
    entry->updates_started = false;
    local = entry->info->Type.Value == 0;
    if (local) {
      // Without updates the client's copy of the local library can go out of date, so it has to
      // report 100 percent again before browsing is ready.
      m_browsing_ready = false;
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->StopMediaLibraryUpdates: medialibrary.browsing_ready=false", self);
    }
  }
  // Copied while the mutex is held, because the signals go out after its release, when another
  // thread may already have detached the client.
  uint32_t flags = m_library_flags;
  pthread_mutex_unlock(&m_library_mutex);
  if (local) {
    if (flags & 1) SignalUpdate(kNowPlayingTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
    if (flags & 2) SignalUpdate(kDeviceTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  }
  return err;
}

// Bit 1 of the word pauses the library announcements and bit 2 pauses the updates of all started
// libraries; clearing a bit resumes them. The started flags stay set during a pause, which is how
// the resume knows what to restart.
VelmoraError DaxIAP2Device::SetMediaLibraryStatus(uint32_t status) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SetMediaLibraryStatus(%u)", self, status);
  if (m_library_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_library_mutex);
  if (!m_library_client) {
    pthread_mutex_unlock(&m_library_mutex);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->SetMediaLibraryStatus: called without an active media library interface: %e", self,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  // Just the bits that differ lead to a request: going from 1 to 3 gives 2, so the updates are
  // stopped and the announcements are left alone.
  const uint32_t changed = status ^ m_library_status;
  VelmoraError err = DAX_OK;
  // If the announcements were not started there is nothing to stop or resume, and the bit is
  // merely remembered.
  if ((changed & 1) && m_info_started) {
    err = (status & 1) ? m_engine.StopMediaLibraryInformation() : m_engine.StartMediaLibraryInformation();
    if (err)
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_WARNING,
             (status & 1) ? "[0x%p]->SetMediaLibraryStatus: StopMediaLibraryInformation failed with %e"
                          : "[0x%p]->SetMediaLibraryStatus: StartMediaLibraryInformation failed with %e",
             self, err);
  }
  // The first failure ends the loop, and the libraries after it are not asked.
  for (uint32_t i = 0; !err && (changed & 2) && i < m_libraries.length(); ++i) {
    const LibraryEntry& e = m_libraries[i];
    if (!e.updates_started) continue;
    if (status & 2) {
      err = m_engine.StopMediaLibraryUpdates(e.info->UniqueIdentifier.Value, true);
      if (err)
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_WARNING,
               "[0x%p]->SetMediaLibraryStatus: StopMediaLibraryUpdates failed with %e", self, err);
    } else {
      // The device resumes from the last revision received.
      const char* revision = e.last_revision.get() && e.last_revision->c_str()[0] ? e.last_revision->c_str() : nullptr;
      err = SendLibraryUpdatesStart(e, revision);
      if (err)
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_WARNING,
               "[0x%p]->SetMediaLibraryStatus: StartMediaLibraryUpdates failed with %e", self, err);
    }
  }
  // The new word is kept after every request has succeeded. After a failure the old word stays, so
  // repeating the call finds the same bits changed and tries again.
  if (!err) {
    m_library_status = status;
    err = m_library_client->OnOnStatus(status);
  }
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::SendPlayMediaLibraryCommand(const char* library_id,
                                                        const VelmoraIAPPlayMediaLibraryCommand* command) {
  void* self = static_cast<void*>(this);
  if (!command) return DAXERR_INVALID_ARG;
  const VelmoraIAPPlayMediaLibraryCommand& c = *command;
  // 0 stands for no particular starting item.
  const uint64_t start_item = c.has_item_id ? c.item_id : 0;
  switch (c.command) {
    case 0: {
      if (c.item_id_count == 0 || !c.item_ids) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendPlayMediaLibraryCommand() COMMAND_ITEMS requires a valid UID list: %e", self,
               DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      DaxArray<uint64_t> uids(1);
      // The count is checked against 32 bits before the cast, which would otherwise cut off the
      // upper part and accept a much shorter list.
      if (c.item_id_count > 0xFFFFFFFFu || uids.resize(static_cast<uint32_t>(c.item_id_count)) != DAX_OK) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendPlayMediaLibraryCommand() Error allocating data storage: %e", self, DAXERR_OUT_OF_MEMORY);
        return DAXERR_OUT_OF_MEMORY;
      }
      for (uint32_t i = 0; i < uids.length(); ++i) {
        uint8_t* out = reinterpret_cast<uint8_t*>(&uids[i]);
        // Stores each identifier with its most significant byte first, whatever the host's byte
        // order: for 0x0102030405060708 the shift by 56 puts 01 in out[0], and the shift by 0 puts
        // 08 in out[7]. PlayUIDSelection expects this order.
        for (int b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(c.item_ids[i] >> (56 - 8 * b));
      }
      // The list borrows the array's memory, which lives until the call below has returned.
      VelmoraIAPUIDList list = {uids.length(), uids.data()};
      return PlayUIDSelection(library_id, &list, c.has_start_index ? c.start_index : 0);
    }
    case 1:
      if (!c.has_collection_id) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendPlayMediaLibraryCommand() COMMAND_COLLECTION_%s requires a valid collection ID: %e", self,
               "PLAYLIST", DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      // An index and an item id would both name the starting point, so a playlist accepts one of
      // them at most.
      if (c.has_start_index && c.has_item_id) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendPlayMediaLibraryCommand() COMMAND_COLLECTION_PLAYLIST requires either index or ID: %e",
               self, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      // Without an index, 0xFFFFFFFF is passed, because 0 would be a real position, the first
      // item.
      return m_engine.PlayMediaLibraryCollection(library_id, c.collection_id, 0,
                                                 c.has_start_index ? c.start_index : 0xFFFFFFFFu, start_item);
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      if (!c.has_collection_id) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendPlayMediaLibraryCommand() COMMAND_COLLECTION_* requires a valid collection ID: %e", self,
               DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      // For these collections the start can be given by item id alone; an index is refused instead
      // of being silently ignored.
      if (c.has_start_index) {
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->SendPlayMediaLibraryCommand() COMMAND_COLLECTION_* does not support a starting index: %e", self,
               DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      // The collection type is one less than the command, so commands 2 to 6 become types 1 to 5;
      // the playlist command above passes type 0.
      return m_engine.PlayMediaLibraryCollection(library_id, c.collection_id, static_cast<uint8_t>(c.command - 1), 0,
                                                 start_item);
    case 7:
      return m_engine.PlayMediaLibrarySpecial(library_id, 1, start_item);
    default:
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SendPlayMediaLibraryCommand() Unexpected command received: %e", self, DAXERR_INVALID_REQUEST);
      return DAXERR_INVALID_REQUEST;
  }
}

// ---- the client's services for the other device units ----

VelmoraError DaxIAP2Device::DeliverArtwork(uint64_t uid, IDaxBlob* artwork, const VelmoraIAPOptionalU32* duration_ms) {
  // The methods of this group share one pattern: take the client under the mutex, answer "not
  // connected" if there is none, and otherwise call it through CallLibraryClient, which keeps
  // track of a running callback.
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  VelmoraError err = DAXERR_NOT_CONNECTED;
  if (client) err = CallLibraryClient([&] { return client->OnOnArtwork(uid, artwork, duration_ms); });
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::GetMediaItem(uint64_t uid, IDaxIAPMediaItemList* list) {
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  VelmoraError err = DAXERR_NOT_CONNECTED;
  // A client without flag bit 1 gets its own error code, so the caller can tell a service that is
  // not offered from a missing client.
  if (client && !(m_library_flags & 1)) err = kIap2LibraryServiceNotOffered;
  else if (client) err = CallLibraryClient([&] { return client->OnGetMediaItem(uid, list); });
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::GetCollectionListing(const VelmoraIAPCollectionListingRequest& query,
                                                 IDaxIAPMediaItemList* list, uint64_t* total) {
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  VelmoraError err = DAXERR_NOT_CONNECTED;
  // Listings depend on flag bit 2, the same bit that IsCollectionListingReady reports on.
  if (client && !(m_library_flags & 2)) err = kIap2LibraryServiceNotOffered;
  else if (client) err = CallLibraryClient([&] { return client->OnGetCollectionListing(query, list, total); });
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::StopWatching(uint32_t query_id) {
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  IDaxIAPMediaLibraryAccess* client = m_library_client;
  VelmoraError err = DAXERR_NOT_CONNECTED;
  // No flag is tested here, so the end of a query reaches any attached client.
  if (client) err = CallLibraryClient([&] { return client->OnStopWatching(query_id); });
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::IsCollectionListingReady() {
  // Read on the browsing threads while a client attaches or goes: the
  // attach publishes it.
  return __atomic_load_n(&m_listing_ready, __ATOMIC_ACQUIRE) ? DAX_OK : kIap2LibraryNoListings;
}

uint8_t DaxIAP2Device::IsPlayAllSongsCapable(const char* uid) {
  if (m_library_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_library_mutex);
  // Without a client the answer is 0, even if the table still holds the library from before. A
  // null or unknown uid gives 0 as well.
  const LibraryEntry* entry = m_library_client ? FindLibrary(uid) : nullptr;
  uint8_t capable = entry ? entry->play_all_songs_capable : 0;
  pthread_mutex_unlock(&m_library_mutex);
  return capable;
}

// ---- playing from the library ----

VelmoraError DaxIAP2Device::PlayUIDSelection(const char* library_id, const VelmoraIAPUIDList* uids, uint32_t index) {
  void* self = static_cast<void*>(this);
  // An empty list may come with a null array. The count is limited to 32 bits because it is
  // narrowed for the engine below.
  if (!uids || (uids->count && !uids->uids) || uids->count > 0xFFFFFFFFu) return DAXERR_INVALID_ARG;
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  // Without an id the local library is used. The lookup has to happen under the mutex, as its
  // result refers to text in the table.
  const char* library = library_id ? library_id : LocalLibraryLocked();
  VelmoraError err;
  if (!library) {
    err = DAXERR_NOT_AVAILABLE;
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->PlayUIDSelection: MediaLibrary not found: %e",
           self, err);
  } else {
    // The identifiers are in wire order already; the library's text lives
    // in its entry, which the held mutex keeps.
    err = m_engine.PlayTracks(index, reinterpret_cast<const uint8_t*>(uids->uids), static_cast<uint32_t>(uids->count),
                              library);
  }
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

VelmoraError DaxIAP2Device::PlayMediaLibraryCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                                       uint64_t genre, uint32_t type, uint32_t index,
                                                       uint32_t start_item) {
  void* self = static_cast<void*>(this);
  // Type 6 plays all songs of a library, so collection, index and start item are not used. The
  // library must have reported the capability in an update; until then the request is refused.
  if (type == 6) {
    if (IsPlayAllSongsCapable(library_id)) return m_engine.PlayMediaLibrarySpecial(library_id, 1, 0);
    DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->PlayMediaLibraryCollection: MediaLibrary does not support PlayMediaLibrarySpecial: %e", self,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // With a composer or genre the tracks are picked by a listing from the client. Index and start
  // item are not handed on, so playing begins at the first track found.
  if (composer || genre) return PlayRestrictedCollection(library_id, collection, composer, genre, type);
  return m_engine.PlayTrack(collection, 7, library_id, static_cast<uint8_t>(type), index, start_item);
}

// Asks the client for the matching tracks and plays them as a plain list of identifiers. The
// library mutex must not be held on entry, since GetCollectionListing and StopWatching each take
// it themselves.
VelmoraError DaxIAP2Device::PlayRestrictedCollection(const char* library_id, uint64_t collection, uint64_t composer,
                                                     uint64_t genre, uint32_t type) {
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_TRACE,
         "[[0x%p]->PlayRestrictedCollection(ID=%llu, composer=%llu, genre=%llu, type=%d)", static_cast<void*>(this),
         static_cast<unsigned long long>(collection), static_cast<unsigned long long>(composer),
         static_cast<unsigned long long>(genre), type);
  // The tracks of the collection, restricted by the filter slots of the
  // listing: 1 artist, 2 album, 3 album artist, 4 genre, 5 composer.
  VelmoraIAPCollectionListingRequest query;
  // Zeroing leaves all filter slots marked as not present, so just the ones filled below restrict
  // the listing.
  memset(&query, 0, sizeof query);
  query.Kind = 6;
  // The type is itself the slot number: type 2 puts the album's id in slot 2. The range test keeps
  // other types from landing in the genre and composer slots or outside the array.
  if (type >= 1 && type <= 3) {
    query.CollectionIdentifiers[type].Present = 1;
    query.CollectionIdentifiers[type].Value = collection;
  }
  if (genre) {
    query.CollectionIdentifiers[4].Present = 1;
    query.CollectionIdentifiers[4].Value = genre;
  }
  if (composer) {
    query.CollectionIdentifiers[5].Present = 1;
    query.CollectionIdentifiers[5].Value = composer;
  }
  query.ListingMode = 0;
  query.StartIndex = 0;
  // The largest value asks for all tracks at once, so no paging is needed.
  query.Limit = 0xFFFFFFFFu;
  query.Options = 1;
  // A fixed identifier, used again below to end the watch on this same query.
  query.QueryIdentifier = 0xFFFFFFFEu;
  DaxIAP2MediaItemList items;
  uint64_t total = 0;
  VelmoraError err = GetCollectionListing(query, &items, &total);
  if (err) return err;
  // The listing is needed just once, so the client is told to stop watching it before the tracks
  // are played. The result does not matter for playing and is ignored.
  StopWatching(0xFFFFFFFEu);
  DaxArray<uint64_t> uids(64);
  for (uint32_t i = 0; i < items.Items().length(); ++i) {
    const VelmoraIAPMediaItem& item = items.Items()[i];
    // A track without an identifier cannot be named to the device and is left out; the others keep
    // their order.
    if (!item.PersistentIdentifier.Present) continue;
    uint64_t wire = 0;
    uint8_t* out = reinterpret_cast<uint8_t*>(&wire);
    // The same byte order as in SendPlayMediaLibraryCommand, most significant byte first, because
    // PlayTracks receives the raw bytes.
    for (int b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(item.PersistentIdentifier.Value >> (56 - 8 * b));
    if (uids.append(wire) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  return m_engine.PlayTracks(0, reinterpret_cast<const uint8_t*>(uids.data()), uids.length(), library_id);
}

// ---- the library table for the other device units ----

VelmoraError DaxIAP2Device::GetMediaLibraryUID(uint8_t type, DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_library_mutex_status != 0) return DAXERR_NOT_FOUND;
  pthread_mutex_lock(&m_library_mutex);
  VelmoraError err = DAXERR_NOT_FOUND;
  // The search ends at the first library of the type, or at once if its text cannot be copied;
  // that error then replaces "not found".
  for (uint32_t i = 0; err == DAXERR_NOT_FOUND && i < m_libraries.length(); ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    // A copy: the table may be emptied once the mutex is released.
    if (info && info->Type.Value == type) err = out->assign(info->UniqueIdentifier.Value ? info->UniqueIdentifier.Value : "");
  }
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

// Gives the count of the first library of this type. A result of 0 can mean that there is no such
// library or that no update has been handled yet.
uint32_t DaxIAP2Device::GetMediaLibraryUpdateCount(uint8_t type) {
  if (m_library_mutex_status != 0) return 0;
  pthread_mutex_lock(&m_library_mutex);
  uint32_t count = 0;
  for (uint32_t i = 0; i < m_libraries.length(); ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    if (info && info->Type.Value == type) {
      count = m_libraries[i].update_count;
      break;
    }
  }
  pthread_mutex_unlock(&m_library_mutex);
  return count;
}

// Goes through every library even if the engine fails for one: the failure is logged, the entry is
// still marked as stopped, and the method succeeds. This differs from StopMediaLibraryUpdates,
// which leaves the entry started after a failure.
VelmoraError DaxIAP2Device::StopAllMediaLibraryUpdates(uint8_t send) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopMediaLibraryUpdates(ALL)", self);
  if (m_library_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_library_mutex);
  bool local = false;
  for (uint32_t i = 0; i < m_libraries.length(); ++i) {
    LibraryEntry& e = m_libraries[i];
    if (e.updates_started && !(m_library_status & 2)) {
      // Paused by the status word: the device side is stopped already.
      VelmoraError err = m_engine.StopMediaLibraryUpdates(e.info->UniqueIdentifier.Value, send != 0);
      if (err)
        DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->StopMediaLibraryUpdates: StopMediaLibraryUpdates(%s) failed: %e", self,
               e.info->UniqueIdentifier.Value, err);
    }
    // Cleared for paused libraries too, so a later resume does not start them again.
    e.updates_started = false;
    if (e.info->Type.Value == 0) {
      // Depends on the type alone: a local library counts even if its updates were not running, so
      // the signals below go out in that case as well.
      local = true;
      m_browsing_ready = false;
      DAXLOG(s_iap2_device_library_log, DaxLogEx::LEVEL_DEBUG,
             "[0x%p]->StopMediaLibraryUpdates(all): medialibrary.browsing_ready=false", self);
    }
  }
  uint32_t flags = m_library_flags;
  pthread_mutex_unlock(&m_library_mutex);
  // Sent after the mutex is released and at most once per target, with the flags copied while it
  // was held.
  if (local) {
    if (flags & 1) SignalUpdate(kNowPlayingTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
    if (flags & 2) SignalUpdate(kDeviceTarget, kIap2LibraryUpdateEvent, 0, 0, 0, 0);
  }
  return DAX_OK;
}
