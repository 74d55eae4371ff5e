// The engine's side of the device's media libraries: the libraries the
// device announces and the updates it streams, held back in the device's
// order while their playlists' lists or contents still come by file
// transfer. Runs on the link's control thread; the listener is called on it.

#include <stddef.h>
#include <string.h>

#include <new>

#include "DaxIAP2.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxBlob.h"

namespace {

// Passes the device's library announcements on at once and turns each library update into a
// MediaLibraryUpdateInfo, which goes to the listener directly or waits in m_pending_updates. An
// update with a playlist still to come by transfer sets m_updates_pending, and from then on later
// updates queue behind it too. When a transfer ends, its completion method offers the data to the
// queued updates in order, and once one accepts it DeliverCompleteUpdates hands over the finished
// updates at the front. The flag falls when the queue is empty.
const DaxLogEx::Description kIap2MediaLibraryLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_media_library_log(kIap2MediaLibraryLogDescription);

/// The first entry of a group with id, or null.
const DaxIAP2Message::Group::Entry* Iap2LibraryFirst(const DaxIAP2Message::Group& group, uint32_t id) {
  // The pointer leads into the group and is good only while the group lives and is not decoded
  // again.
  for (uint32_t i = 0; i < group.Count(); ++i)
    if (group.At(i).id == id) return &group.At(i);
  return nullptr;
}

}  // namespace

// Libraries are passed on one by one as they are read, so a malformed one ends the message after
// the earlier ones have reached the listener. Name, unique identifier and a one-byte type are all
// required.
VelmoraError DaxIAP2::OnMediaLibraryInformation(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryInformation()", self);
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& param = params.At(i);
    if (param.id != 0) {
      DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_DEBUG,
             "OnMediaLibraryInformation() Ignoring unknown parameter %u", param.id);
      continue;
    }
    DaxIAP2Message::Group library;
    if (library.Decode(param.data, param.length) != DAX_OK) return DAXERR_CORRUPT;
    const DaxIAP2Message::Group::Entry* name = Iap2LibraryFirst(library, 0);
    const DaxIAP2Message::Group::Entry* unique_id = Iap2LibraryFirst(library, 1);
    const DaxIAP2Message::Group::Entry* type = Iap2LibraryFirst(library, 2);
    if (!name || !unique_id || !type || name->length == 0 || unique_id->length == 0 || type->length != 1)
      return DAXERR_CORRUPT;
    // The texts live until the listener has taken them.
    DaxIAP2Texts texts;
    const char* name_text = texts.Read(*name);
    const char* id_text = texts.Read(*unique_id);
    if (!name_text || !id_text) return DAXERR_OUT_OF_MEMORY;
    // Without a listener the libraries are still decoded, so a corrupt message gives the same
    // error.
    if (!m_listener) continue;
    VelmoraError err = m_listener->OnMediaLibraryInformation(name_text, id_text, type->data[0]);
    if (err) return err;
  }
  return DAX_OK;
}

namespace {

/// The bytes of a finished transfer, lent as a blob for the time of one
/// call (nothing is copied; SetData and Swap are refused).
class Iap2TransferBlob : public IDaxBlob {
 public:
  Iap2TransferBlob(const uint8_t* data, uint32_t size) : m_data(data), m_size(size) {}
  // The count is constant because the blob is a local of its user, not a heap object: a reference
  // kept past the call would point to a dead object.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  VelmoraError QueryInterface(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError SetData(const void*, uint32_t) override { return DAXERR_NOT_HONOURED; }
  const void* GetData() const override { return m_size ? m_data : nullptr; }
  uint32_t GetSize() const override { return m_size; }
  void Swap(DaxArray<uint8_t>&) override {}

 private:
  const uint8_t* m_data;
  uint32_t m_size;
};

uint64_t Iap2LibraryBig(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Most records one update holds (the wire cannot carry more in the
// largest message either).
const uint32_t kIap2LibraryMostItems = 8134407;
const uint32_t kIap2LibraryMostPlaylists = 22369621;

/// Grows a work array as the update's lists do: doubling up to 1024
/// entries, then 1024 at a time.
template <class T>
VelmoraError Iap2LibraryAppend(DaxArray<T>* array, const T& value, uint32_t most) {
  uint32_t n = array->length();
  // Checked first, so below the limit the clamp further down still leaves room for at least one
  // more entry.
  if (n >= most) return DAXERR_OUT_OF_MEMORY;
  if (n == array->capacity()) {
    // From an empty array the requested capacities are 4, 8, 16 and so on to 1024, then 2048 and
    // 3072.
    uint32_t grown = n < 1024 ? (n ? n * 2 : 4) : n + 1024;
    if (grown > most) grown = most;
    if (array->reserve(grown) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  return array->append(value);
}

}  // namespace

// Works in three stages: read the parameters into a zeroed view and work arrays, copy them into a
// MediaLibraryUpdateInfo, then deliver or queue it. An error in the first two stages ends the
// message and no update reaches the listener. Transfers are armed as their playlists are read,
// before the update itself is stored.
VelmoraError DaxIAP2::OnMediaLibraryUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnMediaLibraryUpdate()", self);
  MediaLibraryUpdateView view;
  memset(&view, 0, sizeof view);
  DaxArray<VelmoraIAPMediaItemView> items(1);
  DaxArray<VelmoraIAPMediaPlaylistView> playlists(1);
  DaxArray<uint64_t> deleted_items(1), deleted_playlists(1);
  // Runs parallel to playlists: entry i holds the list transfer that playlist i waits for, or the
  // 0 written when it was added. StoreParsed takes both, so they must stay equally long.
  DaxArray<uint8_t> pending(1);
  // The texts of the update, its items and playlists point into the
  // message or into texts; both outlive the copy StoreParsed makes.
  DaxIAP2Texts texts;
  const DaxIAP2Message::Group& params = message.Params();
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    switch (p.id) {
      case 0:
      case 1:
        // A null from Read counts as out of memory only if there were bytes to read; an empty
        // parameter is passed over.
        if (const char* value = texts.Read(p)) {
          VelmoraIAPOptionalString& text = p.id == 0 ? view.MediaLibraryUniqueIdentifier : view.MediaLibraryRevision;
          text.Present = 1;
          text.Value = value;
        } else if (p.length) {
          DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnMediaLibraryUpdate: Error storing %s: %e",
                 self, p.id == 0 ? "MediaLibraryUniqueIdentifier" : "MediaLibraryRevision", DAXERR_OUT_OF_MEMORY);
          return DAXERR_OUT_OF_MEMORY;
        }
        break;
      case 2: {
        if (!p.length) break;
        DaxIAP2Message::Group group;
        if (group.Decode(p.data, p.length) != DAX_OK) {
          DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnMediaLibraryUpdate: Error decoding MediaItem: %e",
                 self, DAXERR_CORRUPT);
          return DAXERR_CORRUPT;
        }
        VelmoraIAPMediaItemView item;
        // OnMediaItem writes only what the device sent, so Present of the rest must start at 0.
        memset(&item, 0, sizeof item);
        // The null mask selects the library rules, under which zero values count as present. A
        // failure is reported as corrupt whatever its cause, also one from memory or from arming
        // cover art.
        if (OnMediaItem(group, &texts, &item, nullptr, nullptr) != DAX_OK) {
          DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnMediaLibraryUpdate: Error parsing MediaItem: %e",
                 self, DAXERR_CORRUPT);
          return DAXERR_CORRUPT;
        }
        if (Iap2LibraryAppend(&items, item, kIap2LibraryMostItems) != DAX_OK) {
          DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnMediaLibraryUpdate: Error storing MediaItem: %e",
                 self, DAXERR_OUT_OF_MEMORY);
          return DAXERR_OUT_OF_MEMORY;
        }
        break;
      }
      case 3: {
        if (!p.length) break;
        VelmoraIAPMediaPlaylistView playlist;
        memset(&playlist, 0, sizeof playlist);
        int32_t transfer_id = -1;
        if (OnMediaPlaylist(p.data, p.length, &texts, &playlist, &transfer_id) != DAX_OK) {
          DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnMediaLibraryUpdate: Error parsing MediaPlaylist: %e", self, DAXERR_CORRUPT);
          return DAXERR_CORRUPT;
        }
        // Both appends belong together; the 0 is overwritten below once a list transfer is armed.
        if (Iap2LibraryAppend(&playlists, playlist, kIap2LibraryMostPlaylists) != DAX_OK ||
            pending.append(static_cast<uint8_t>(0)) != DAX_OK) {
          DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnMediaLibraryUpdate: Error storing MediaPlaylist: %e", self, DAXERR_OUT_OF_MEMORY);
          return DAXERR_OUT_OF_MEMORY;
        }
        // Parameters are read in message order, so the library's identifier is known here only if
        // it came before the playlist.
        const char* library = view.MediaLibraryUniqueIdentifier.Present ? view.MediaLibraryUniqueIdentifier.Value : "";
        const uint64_t uid = playlist.PersistentIdentifier.Value;
        if (transfer_id >= 0) {
          const uint8_t t = static_cast<uint8_t>(transfer_id);
          DaxSharedRef<DaxIAP2FileTransfer> transfer;
          auto* entry = m_file_transfers.Find(t);
          bool created = entry == m_file_transfers.end() || !entry->value.get();
          if (!created) {
            transfer = entry->value;
            // The device may have set the transfer up before this update named it; that is the one
            // state in which a known transfer is armed here.
            if (transfer->State() != DaxIAP2FileTransfer::kStateSetupReceived) {
              DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                     "[0x%p]->OnMediaLibraryUpdate: Error state of file transfer with id = %d: %e", self, t,
                     DAXERR_NOT_AVAILABLE);
              return DAXERR_NOT_AVAILABLE;
            }
          } else if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer, library, uid) != DAX_OK) {
            DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                   "[0x%p]->OnMediaLibraryUpdate: Allocating file transfer for id = %d failed: %e", self, t,
                   DAXERR_OUT_OF_MEMORY);
            return DAXERR_OUT_OF_MEMORY;
          }
          // Armed before it enters the table, as in ArmCoverArt, so a failed start leaves no new
          // entry.
          VelmoraError err = transfer->Init_Playlist(t, DaxIAP2FileTransfer::kFileTypeContainedItems, uid, &m_link);
          if (!err && created) err = AddFileTransfer(t, transfer);
          if (err) {
            DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                   "[0x%p]->OnMediaLibraryUpdate: Starting file transfer for id = %d failed!: %e", self, t, err);
            return err;
          }
          // Ties the playlist to its transfer: OnPlaylistTransferComplete offers this same
          // identifier to the stored updates.
          pending[pending.length() - 1] = t;
          // From here on updates are queued, this one included, until DeliverCompleteUpdates has
          // emptied the queue.
          m_updates_pending = 1;
        } else if (VelmoraIAPIsContentPending(playlist)) {
          // The device may have set the content up already.
          int32_t found = -1;
          // The playlist does not name its content transfer by identifier, so it is found by
          // state, playlist and library. The library must match too, because two libraries may use
          // the same playlist identifier.
          for (auto* node = m_file_transfers.begin(); node != m_file_transfers.end(); node = m_file_transfers.Next(node)) {
            DaxIAP2FileTransfer* t = node->value.get();
            if (t && t->State() == DaxIAP2FileTransfer::kStateSetupReceived && t->GetUID() == uid &&
                strcmp(t->Name(), library) == 0) {
              found = node->key;
              break;
            }
          }
          VelmoraError err = DAX_OK;
          if (found >= 0) {
            DaxSharedRef<DaxIAP2FileTransfer> t;
            FindFileTransfer(static_cast<uint8_t>(found), &t);
            err = t->Init_Playlist(static_cast<uint8_t>(found), DaxIAP2FileTransfer::kFileTypePlaylistContent, uid,
                                   &m_link);
            if (err)
              DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                     "[0x%p]->OnMediaLibraryUpdate: Starting file transfer for id = %d failed!: %e", self, found, err);
          } else {
            // No matching setup has come yet, so there is no transfer identifier to enter in the
            // table; the queued request carries library and playlist instead.
            DaxSharedRef<DaxIAP2FileTransfer> request;
            if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&request, library, uid) != DAX_OK ||
                QueueFileTransfer(request) != DAX_OK) {
              DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                     "[0x%p]->OnMediaLibraryUpdate: Allocating file transfer for id = %d failed: %e", self, -1,
                     DAXERR_OUT_OF_MEMORY);
              return DAXERR_OUT_OF_MEMORY;
            }
          }
          if (err) return err;
          m_updates_pending = 1;
        }
        break;
      }
      case 4:
      case 5:
        // A persistent identifier is 8 bytes; other lengths are skipped without an error.
        if (p.length == 8) {
          DaxArray<uint64_t>& list = p.id == 4 ? deleted_items : deleted_playlists;
          if (Iap2LibraryAppend(&list, Iap2LibraryBig(p.data, 8), kIap2LibraryMostItems) != DAX_OK) {
            DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
                   p.id == 4 ? "[0x%p]->OnMediaLibraryUpdate: Error storing MediaItemDeletePersistentIdentifier: %e"
                             : "[0x%p]->OnMediaLibraryUpdate: Error storing MediaPlaylistDeletePersistentIdentifier: %e",
                   self, DAXERR_OUT_OF_MEMORY);
            return DAXERR_OUT_OF_MEMORY;
          }
        }
        break;
      case 6:
        view.MediaLibraryReset = 1;
        break;
      case 7:
      case 8:
      case 9:
        if (p.length == 1) {
          VelmoraIAPOptionalU8& field = p.id == 7   ? view.MediaLibraryUpdateProgress
                                        : p.id == 8 ? view.MediaLibraryIsHidingRemoteItems
                                                    : view.PlayAllSongsCapable;
          field.Present = 1;
          // Kept as the raw byte, not reduced to 0 or 1, since the progress shares this branch.
          field.Value = p.data[0];
        }
        break;
      default:
        break;
    }
  }
  // Set only now because appending may move the arrays, which would leave earlier pointers stale.
  view.MediaItems.Count = items.length();
  view.MediaItems.Items = items.length() ? items.data() : nullptr;
  view.MediaPlaylists.Count = playlists.length();
  view.MediaPlaylists.Items = playlists.length() ? playlists.data() : nullptr;

  DaxSharedRef<MediaLibraryUpdateInfo> update;
  if (DaxSharedRef<MediaLibraryUpdateInfo>::Make(&update) != DAX_OK) {
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnMediaLibraryUpdate: Failed to allocate memory for MediaLibraryUpdateInfo structure!", self);
    return DAXERR_OUT_OF_MEMORY;
  }
  // The view and the arrays are locals, so the update must hold its own copy before it is
  // delivered or queued.
  VelmoraError err = update->StoreParsed(view, deleted_items, deleted_playlists, pending);
  if (err) {
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnMediaLibraryUpdate: Error storing libupdate: %e",
           self, err);
    return err;
  }
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> MediaLibraryUniqueIdentifier = %s",
         view.MediaLibraryUniqueIdentifier.Present ? view.MediaLibraryUniqueIdentifier.Value : "<NULL>");
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> MediaLibraryRevision = %s",
         view.MediaLibraryRevision.Present ? view.MediaLibraryRevision.Value : "<NULL>");
  if (view.MediaItems.Count)
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> %zu MediaItems", static_cast<size_t>(view.MediaItems.Count));
  if (view.MediaPlaylists.Count)
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> %zu MediaPlaylists",
           static_cast<size_t>(view.MediaPlaylists.Count));
  if (update->MediaItemDeletePersistentIdentifiers.Count)
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> %zu MediaItemDeletePersistentIdentifiers",
           static_cast<size_t>(update->MediaItemDeletePersistentIdentifiers.Count));
  if (update->MediaPlaylistDeletePersistentIdentifier.Count)
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> %zu MediaPlaylistDeletePersistentIdentifier",
           static_cast<size_t>(update->MediaPlaylistDeletePersistentIdentifier.Count));
  if (view.MediaLibraryReset) DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> MediaLibraryReset is set");
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> MediaLibraryUpdateProgress = %d",
         view.MediaLibraryUpdateProgress.Present ? view.MediaLibraryUpdateProgress.Value : -1);
  if (view.MediaLibraryIsHidingRemoteItems.Present)
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> MediaLibraryIsHidingRemoteItems = %d",
           view.MediaLibraryIsHidingRemoteItems.Value);
  if (view.PlayAllSongsCapable.Present)
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_FINEST, "-> PlayAllSongsCapable = %d", view.PlayAllSongsCapable.Value);

  // With nothing awaited the update goes out at once, and the listener's result is not passed
  // back.
  if (!m_updates_pending) {
    if (m_listener) m_listener->OnMediaLibraryUpdate(update);
    return DAX_OK;
  }
  // With the split option a part may go out now, while the update is still queued for the rest.
  // The result is ignored, so a failed split does not keep the update from being queued.
  if (m_options && m_options->GetOptionInt(DAXOPTION_IAP_SPLIT, 0) != 0) SplitMediaLibraryUpdate(update, true);
  // An update that waits for nothing itself is queued too while an earlier one waits; otherwise it
  // would overtake it.
  if (m_pending_updates.append(update) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  return DAX_OK;
}

// Fills a new update from the given one through TakeNextPart and gives that to the listener. An
// error from TakeNextPart is returned without calling the listener; without a listener the part is
// still taken and the result is DAX_OK.
VelmoraError DaxIAP2::SplitMediaLibraryUpdate(const DaxSharedRef<MediaLibraryUpdateInfo>& update, bool with_waiting) {
  DaxSharedRef<MediaLibraryUpdateInfo> part;
  if (DaxSharedRef<MediaLibraryUpdateInfo>::Make(&part) != DAX_OK) {
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SplitMediaLibraryUpdate(): failed to allocate memory for MediaLibraryUpdateInfo structure!",
           static_cast<void*>(this));
    return DAXERR_OUT_OF_MEMORY;
  }
  VelmoraError err = part->TakeNextPart(update, with_waiting);
  if (err) return err;
  return m_listener ? m_listener->OnMediaLibraryUpdate(part) : DAX_OK;
}

// The argument is the queue index of the update that has just taken a transfer's data. Updates
// leave only from the front, up to the first one still waiting: with complete, complete, waiting,
// complete the first two are delivered and the fourth stays behind the third.
void DaxIAP2::DeliverCompleteUpdates(uint32_t accepted) {
  // The split comes first, while accepted is still the right index; the removal below shifts the
  // queue.
  if (m_options && m_options->GetOptionInt(DAXOPTION_IAP_SPLIT, 0) != 0 && accepted < m_pending_updates.length())
    SplitMediaLibraryUpdate(m_pending_updates[accepted], false);
  uint32_t done = 0;
  while (done < m_pending_updates.length() && m_pending_updates[done]->IsComplete()) {
    if (m_listener) m_listener->OnMediaLibraryUpdate(m_pending_updates[done]);
    ++done;
  }
  if (done) m_pending_updates.remove(0, done);
  // With an empty queue the next update can go straight to the listener again.
  if (m_pending_updates.length() == 0) m_updates_pending = 0;
}

// Offers the data to the queued updates in turn. An answer of 1 means that the update does not
// want it and the search moves on; DAX_OK or an error ends the search. The method itself returns 1
// if no update took the data.
VelmoraError DaxIAP2::OnPlaylistTransferComplete(uint8_t transfer_id, DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnPlaylistTransferComplete(%d)", self, transfer_id);
  if (transfer_id < 127) {
    // Not an identifier the device may give a playlist's list; the
    // playlist that took it must not wait for ever.
    if (transfer)
      ReleaseAbandonedPlaylist(transfer_id, DaxIAP2FileTransfer::kFileTypeContainedItems, transfer->GetUID(),
                               transfer->GetData(), transfer->GetLength());
    return DAXERR_INVALID_ARG;
  }
  // A null transfer becomes an empty blob, so the playlist waiting for it can still be settled.
  Iap2TransferBlob blob(transfer ? transfer->GetData() : nullptr, transfer ? transfer->GetLength() : 0);
  for (uint32_t k = 0; k < m_pending_updates.length(); ++k) {
    VelmoraError err = m_pending_updates[k]->StorePlaylistTransfer(transfer_id, &blob);
    if (err == 1) continue;
    if (err) {
      DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->OnPlaylistTransferComplete: Could not store transfer data", self);
      // The playlist waits no more either way.
      DeliverCompleteUpdates(k);
      return err;
    }
    DeliverCompleteUpdates(k);
    // Delivery may have shortened the queue, so the loop must not go on with k.
    return DAX_OK;
  }
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_WARNING,
         "[0x%p]->OnPlaylistTransferComplete: Could not associate transfer with MediaLibrayUpdateInfo", self);
  return 1;
}

// Reads a content file: a 16-byte header, with the item count in bytes 4 to 7 and zero expected in
// bytes 12 to 15, followed by entries shaped like message parameters. An entry has a 2-byte length
// that includes its 4-byte header, a 2-byte id that must be 2, and a MediaItem group. The items
// then go to the queued update that waits for this playlist.
VelmoraError DaxIAP2::OnPlaylistContentTransferComplete(DaxIAP2FileTransfer* transfer) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnPlaylistContentTransferComplete(%d)", self,
         transfer ? transfer->TransferID() : -1);
  if (!transfer) return DAXERR_INVALID_ARG;
  const uint8_t* data = transfer->GetData();
  const size_t length = transfer->GetLength();
  if (length < 16) return DAXERR_MORE_DATA;
  if (Iap2LibraryBig(data + 12, 4) != 0) {
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_WARNING, "Unexpected playlist content transfer received!");
    return DAXERR_INVALID_ARG;
  }
  const uint64_t announced = Iap2LibraryBig(data + 4, 4);
  if (announced > kIap2LibraryMostItems) return DAXERR_OUT_OF_MEMORY;
  // Each entry takes at least its 4-byte header: the announced count
  // reserves no more than the bytes that follow can hold, and the count
  // is kept in 32 bits.
  const uint64_t room = (length - 16) / 4;
  DaxArray<VelmoraIAPMediaItemView> items(1);
  // A file of 116 bytes announcing 1000 items has room for 25 headers, so 25 places are reserved
  // instead of 1000.
  if (items.reserve(static_cast<uint32_t>(announced < room ? announced : room)) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // The items' texts point into the transfer's bytes or into texts, which
  // outlive the copy StorePlaylistContent makes; the group is decoded
  // anew for every entry.
  DaxIAP2Texts texts;
  DaxIAP2Message::Group group;
  VelmoraError err = DAX_OK;
  size_t at = 16;
  // Ends at the announced count or at the end of the data, whichever comes first: fewer items than
  // announced are accepted, and bytes after the last counted item are not read.
  while (!err && items.length() < announced && at < length) {
    if (length - at < 4) {
      err = DAXERR_CORRUPT;
      break;
    }
    const size_t entry_length = static_cast<size_t>(Iap2LibraryBig(data + at, 2));
    const uint32_t id = static_cast<uint32_t>(Iap2LibraryBig(data + at + 2, 2));
    // A length below 4 would wrap in the subtraction for Decode, and 0 would keep the loop in
    // place. The difference length - at cannot wrap, since at is below length. With at 16 and an
    // entry of 20 bytes, the group is the 16 bytes from offset 20 and the next entry starts at 36.
    if (entry_length < 4 || entry_length > length - at || id != 2) {
      err = DAXERR_CORRUPT;
      break;
    }
    err = group.Decode(data + at + 4, entry_length - 4);
    if (err) break;
    VelmoraIAPMediaItemView item;
    memset(&item, 0, sizeof item);
    err = OnMediaItem(group, &texts, &item, nullptr, nullptr);
    if (!err) err = Iap2LibraryAppend(&items, item, kIap2LibraryMostItems);
    at += entry_length;
  }
  if (!err) {
    VelmoraIAPMediaPlaylistView content;
    memset(&content, 0, sizeof content);
    content.PersistentIdentifier.Present = 1;
    content.PersistentIdentifier.Value = transfer->GetUID();
    content.MediaItems.Count = items.length();
    content.MediaItems.Items = items.length() ? items.data() : nullptr;
    // Starts as not found, which also covers an empty queue; k is left at the update that took the
    // content, for DeliverCompleteUpdates.
    err = 1;
    uint32_t k = 0;
    for (; k < m_pending_updates.length(); ++k) {
      VelmoraError stored = m_pending_updates[k]->StorePlaylistContent(content);
      if (stored == 1) continue;
      err = stored;
      if (stored)
        DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_INFO,
               "[0x%p]->OnPlaylistContentTransferComplete: Could not store playlist", self);
      break;
    }
    if (err == 1)
      DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnPlaylistContentTransferComplete: Could not associate transfer with MediaLibrayUpdateInfo", self);
    else if (err == DAX_OK)
      DeliverCompleteUpdates(k);
  }
  // A content that cannot be read still releases its playlist.
  if (err != DAX_OK && err != 1)
    ReleaseAbandonedPlaylist(static_cast<uint8_t>(transfer->TransferID()), DaxIAP2FileTransfer::kFileTypePlaylistContent,
                             transfer->GetUID(), nullptr, 0);
  return err;
}

// Settles the playlist waiting for a transfer that brought nothing usable, so that the updates
// queued behind it can move on. A list is stored with whatever bytes are given, a content as a
// playlist without items. For a content, uid does the matching and transfer_id serves only the
// log.
void DaxIAP2::ReleaseAbandonedPlaylist(uint8_t transfer_id, uint32_t type, uint64_t uid, const uint8_t* data,
                                       uint32_t length) {
  for (uint32_t k = 0; k < m_pending_updates.length(); ++k) {
    VelmoraError err;
    if (type == DaxIAP2FileTransfer::kFileTypeContainedItems) {
      Iap2TransferBlob blob(data, length);
      err = m_pending_updates[k]->StorePlaylistTransfer(transfer_id, &blob);
    } else if (type == DaxIAP2FileTransfer::kFileTypePlaylistContent) {
      VelmoraIAPMediaPlaylistView none;
      memset(&none, 0, sizeof none);
      none.PersistentIdentifier.Present = 1;
      none.PersistentIdentifier.Value = uid;
      err = m_pending_updates[k]->StorePlaylistContent(none);
    } else {
      return;
    }
    // Only 1 moves on to the next update. An error ends the search like a success, and the front
    // of the queue is checked again.
    if (err == 1) continue;
    DAXLOG(s_iap2_media_library_log, DaxLogEx::LEVEL_WARNING,
           "[0x%p]->ReleaseAbandonedPlaylist: the playlist waiting for transfer %d goes on without it", static_cast<void*>(this),
           transfer_id);
    DeliverCompleteUpdates(k);
    return;
  }
}
