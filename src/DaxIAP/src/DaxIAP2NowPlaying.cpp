// Now playing in the engine: the messages that start and stop the device's
// now-playing updates, and the NowPlayingUpdate handler that keeps the
// current item and the play status, tells the device object what changed
// and hands a changed play status to the audio reader.

#include <stddef.h>
#include <string.h>

#include "DaxIAP2.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "transport/DaxIAPAudioReader.h"

namespace {

const DaxLogEx::Description kIap2NowPlayingLogDescription = {"Velmora/iAP/iAP2/protocol", "DaxIAP2", 0};
const DaxLogEx::Logger s_iap2_now_playing_log(kIap2NowPlayingLogDescription);

// Big-endian: the first byte ends up highest, so 00 01 5F 90 gives 90000. At most four bytes fit
// the result; callers check the parameter's length before they ask for 2 or 4.
uint32_t Iap2NowPlayingBig(const uint8_t* data, size_t length) {
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) v = (v << 8) | data[i];
  return v;
}

// Reads exactly eight bytes without a length of its own, so the caller must have checked that the
// parameter holds them.
uint64_t Iap2NowPlayingBig64(const uint8_t* data) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | data[i];
  return v;
}

/// The attributes of StartNowPlayingUpdates, each requested by an empty
/// sub-parameter.
const uint16_t kIap2NowPlayingItemAttributes[] = {0, 1, 4, 6, 7, 8, 9, 10, 12, 16, 18, 21, 22, 23, 24, 26, 27};
// Goes out as group 2 of the start message, and that group is built for session version 2 alone.
const uint16_t kIap2NowPlayingQueueItemAttributes[] = {0, 1, 6, 12, 14, 16, 18};

// Stops at the first parameter that cannot be added and leaves the group partly filled; the caller
// then gives up the whole message.
VelmoraError Iap2NowPlayingMarkers(DaxIAP2Message::Group* group, const uint16_t* ids, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    VelmoraError err = group->AddParam(ids[i], nullptr, 0);
    if (err) return err;
  }
  return DAX_OK;
}

/// A playback attribute's text through texts; a copy that cannot be made
/// costs that text alone, and a line.
const char* Iap2NowPlayingText(DaxIAP2Texts* texts, const DaxIAP2Message::Group::Entry& p, void* self) {
  // The text is reached through texts, so it must not be used after that object is gone. A null
  // for a zero-length parameter is no error and gets no line.
  const char* text = texts->Read(p);
  if (!text && p.length)
    DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnPlaybackAttributes: error copying text %u: %e", self,
           p.id, DAXERR_OUT_OF_MEMORY);
  return text;
}

// An absent title or artist goes into the hash as null, whatever its Value field holds.
uint64_t Iap2NowPlayingTrackHash(const VelmoraIAPMediaItem& item) {
  const char* title = item.Title.Present ? item.Title.Value : nullptr;
  const char* artist = item.Artist.Present ? item.Artist.Value : nullptr;
  return DaxIAPTitleHash(title, artist);
}

}  // namespace

// Builds the request step by step: once err is set, each later step is skipped, and the check
// before sending returns out of memory for whatever step failed. Nothing is sent from a half-built
// message. Groups 0 and 1 are in each request, group 2 when the file transfer session has version
// 2.
VelmoraError DaxIAP2::StartNowPlayingUpdates(bool with_queue_list) {
  void* self = static_cast<void*>(this);
  uint8_t version = 0;
  GetFileTransferSessionVersion(&version);
  DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StartNowPlayingUpdates(queue list = %d, version = %u)",
         self, with_queue_list ? 1 : 0, version);
  DaxIAP2Message message(0x5000);
  DaxIAP2Message::Group item, playback, queue;
  VelmoraError err = Iap2NowPlayingMarkers(&item, kIap2NowPlayingItemAttributes,
                                           sizeof kIap2NowPlayingItemAttributes / sizeof kIap2NowPlayingItemAttributes[0]);
  // Ids 0 to 14 are requested whatever the version; 15 depends on the version and on
  // with_queue_list, and 16 is added again without condition.
  for (uint16_t id = 0; !err && id <= 14; ++id) err = playback.AddParam(id, nullptr, 0);
  // Without the queue list a version-2 device has no queue transfer to
  // announce; version 1 knows no other way to send the queue.
  if (!err && (version != 2 || with_queue_list)) err = playback.AddParam(15, nullptr, 0);
  if (!err) err = playback.AddParam(16, nullptr, 0);
  if (!err && version == 2) {
    const uint8_t zero[4] = {0, 0, 0, 0};
    // Unlike the empty markers before it, parameter 17 carries a value, four zero bytes, and goes
    // to version 2 alone.
    err = playback.AddParam(17, zero, sizeof zero);
  }
  if (!err && version == 2)
    err = Iap2NowPlayingMarkers(&queue, kIap2NowPlayingQueueItemAttributes,
                                sizeof kIap2NowPlayingQueueItemAttributes / sizeof kIap2NowPlayingQueueItemAttributes[0]);
  if (!err) err = message.Params().AddGroup(0, item);
  if (!err) err = message.Params().AddGroup(1, playback);
  if (!err && version == 2) err = message.Params().AddGroup(2, queue);
  if (err) return DAXERR_OUT_OF_MEMORY;
  err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StartNowPlayingUpdates: error sending packet: %e",
           self, err);
  return err;
}

// The message has no parameters. The current item and play status are left as they are, so the
// last known values stay after the stop.
VelmoraError DaxIAP2::StopNowPlayingUpdates() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->StopNowPlayingUpdates()", self);
  DaxIAP2Message message(0x5002);
  VelmoraError err = SendControlMessageAsync(message, 0);
  if (err)
    DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->StopNowPlayingUpdates: error sending packet: %e",
           self, err);
  return err;
}

uint8_t DaxIAP2::CanSeek() {
  return __atomic_load_n(&m_elapsed_settable, __ATOMIC_ACQUIRE) ? 0 : 1;
}

// Passes the pool on to the transport's audio reader; without a transport or a reader the answer
// is not available and the pool is untouched.
VelmoraError DaxIAP2::WritePool(IDaxPool* pool) {
  DaxIAPAudioReader* reader = m_transport ? m_transport->audio_reader : nullptr;
  if (!reader) return DAXERR_NOT_AVAILABLE;
  return reader->WritePool(pool);
}

// Takes the item group before the playback group, because OnPlaybackAttributes starts from
// m_play_status, which the item part updates with track id, length and chapter count. A failure in
// the item part returns at once, and the playback group of that message is then not looked at.
VelmoraError DaxIAP2::OnNowPlayingUpdate(DaxIAP2Message& message, DaxIAP2Packet*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnNowPlayingUpdate()", self);
  const DaxIAP2Message::Group& params = message.Params();
  const DaxIAP2Message::Group::Entry* item_param = nullptr;
  const DaxIAP2Message::Group::Entry* playback_param = nullptr;
  for (uint32_t i = 0; i < params.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = params.At(i);
    // The first parameter with each id wins; a repeated one is ignored.
    if (p.id == 0 && !item_param) item_param = &p;
    if (p.id == 1 && !playback_param) playback_param = &p;
  }
  // A message may carry either group alone, but one with neither is rejected.
  if (!item_param && !playback_param) return DAXERR_INVALID_ARG;

  uint8_t item_changed = 0;
  if (item_param) {
    DaxIAP2Message::Group group;
    if (group.Decode(item_param->data, item_param->length) != DAX_OK) return DAXERR_INVALID_ARG;
    // The view starts as the current item, its texts in the current item's
    // storage, which stays untouched until the copy replaces it; the new
    // texts are in the message or in texts, both alive until the copy.
    VelmoraIAPMediaItemView view = m_np_item;
    DaxIAP2Texts texts;
    // The listener gets -1 when OnMediaItem puts no artwork id here.
    int32_t artwork_id = -1;
    uint64_t mask = 0;
    VelmoraError err = OnMediaItem(group, &texts, &view, &artwork_id, &mask);
    if (err) {
      DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnNowPlayingUpdate: parsing MediaItemAttributes group returned %e", self, err);
      return err;
    }
    // The update is stored into a separate copy, so a failing Store leaves m_np_item as it was,
    // and the old and new item can be compared below.
    VelmoraIAPMediaItem copy;
    copy.Assign(m_np_item);
    err = copy.Store(view, mask);
    if (err) {
      DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnNowPlayingUpdate: storing media item update returned %e", self, err);
      return err;
    }
    // Written straight into m_play_status, not into a copy, so both the playback part and the
    // item-only notification at the end see the new values.
    m_play_status.chapter_count = copy.ChapterCount.Value;
    m_play_status.track_length_ms = copy.PlaybackDurationInMilliseconds.Value;
    // Bit 0 of the option decides: 1 and 3 turn the hash on, 0 and 2 leave it off, as does a
    // missing options object.
    const bool hash_on = m_options && (m_options->GetOptionInt(DAXOPTION_IAP_TRACK_HASH, 0) & 1) != 0;
    const uint64_t id = copy.PersistentIdentifier.Value;
    bool new_track = false;
    // A track is new when its persistent identifier changes, or when the identifier stays but both
    // titles are present and differ. A title that appears where there was none does not make a new
    // track by itself.
    if (id != m_play_status.track_id) {
      m_play_status.track_id = id;
      new_track = true;
    } else if (m_np_item.Title.Present && m_np_item.Title.Value && copy.Title.Present && copy.Title.Value &&
               strcmp(m_np_item.Title.Value, copy.Title.Value) != 0) {
      new_track = true;
    }
    if (new_track) {
      item_changed = 1;
      if (hash_on) m_play_status.title_hash = Iap2NowPlayingTrackHash(copy);
    }
    // The old item is needed up to here, for the title check and for this comparison. Move
    // replaces it, so view, whose texts may point into the old storage, must not be read
    // afterwards. The listener is called after the move and therefore sees the new item.
    if (!copy.Equals(m_np_item)) {
      item_changed = 1;
      m_np_item.Move(copy);
      if (m_listener) m_listener->OnNowPlayingMediaItem(&m_np_item, artwork_id);
    }
  }

  if (playback_param) {
    DaxIAP2Message::Group group;
    if (group.Decode(playback_param->data, playback_param->length) != DAX_OK) return DAXERR_INVALID_ARG;
    // Any failure comes back as an invalid argument, also one from ArmQueueTransfer that was out
    // of memory or not available; the specific code is visible only in the log.
    return OnPlaybackAttributes(group, item_changed) ? DAXERR_INVALID_ARG : DAX_OK;
  }
  // Reached when the message has no playback group. The item part may have changed fields of the
  // play status, so the listener is told here instead of by OnPlaybackAttributes.
  if (item_changed && m_listener) m_listener->OnNowPlayingPlayback(&m_play_status);
  return DAX_OK;
}

// Collects the attributes in a copy of m_play_status and stores the copy at the end if it differs.
// An attribute with an unexpected length is skipped and keeps its former value, while the others
// still count. If arming the queue transfer fails, the copy is dropped, but listener calls already
// made for earlier attributes stand.
VelmoraError DaxIAP2::OnPlaybackAttributes(const DaxIAP2Message::Group& group, uint8_t item_changed) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnPlaybackAttributes()", self);
  DaxIAPPlayStatus status = m_play_status;
  // The status bytes that are not the record's own named fields: the queue
  // list flag, the radio station playlist and the radio advertisement.
  uint8_t* queue_list_available = &status.reserved1[0];
  uint8_t* radio_playlist = &status.reserved1[1];
  // The playlist identifier takes eight bytes, reserved1[1] to reserved1[8], so the advertisement
  // flag follows at 9.
  uint8_t* radio_ad = &status.reserved1[9];
  // The names live until the listener has taken them.
  DaxIAP2Texts texts;
  for (uint32_t i = 0; i < group.Count(); ++i) {
    const DaxIAP2Message::Group::Entry& p = group.At(i);
    const size_t n = p.length;
    switch (p.id) {
      case 0:
        if (n != 1) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> Status: %u", p.data[0]);
        // An unknown status value leaves the previous state in place.
        switch (p.data[0]) {
          case 0: status.state = kDaxIAPPlayStopped; break;
          case 1: status.state = kDaxIAPPlayPlaying; break;
          case 2: status.state = kDaxIAPPlayPaused; break;
          case 3: status.state = kDaxIAPPlayFastForward; break;
          case 4: status.state = kDaxIAPPlayRewind; break;
          default: break;
        }
        break;
      case 1:
        if (n != 4) break;
        status.position_ms = Iap2NowPlayingBig(p.data, 4);
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> ElapsedTimeInMilliseconds: %u", status.position_ms);
        break;
      case 2:
        if (n != 4) break;
        // The four bytes are taken as signed: FF FF FF FF becomes -1.
        status.now_playing_index = static_cast<int32_t>(Iap2NowPlayingBig(p.data, 4));
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> QueueIndex: %d", status.now_playing_index);
        break;
      case 3:
        if (n != 4) break;
        status.now_playing_count = Iap2NowPlayingBig(p.data, 4);
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> QueueCount: %u", status.now_playing_count);
        // Sent at once for each count of zero, even if the count was zero before.
        if (status.now_playing_count == 0 && m_listener) m_listener->OnEmptyNowPlayingPlaylist();
        break;
      case 4: {
        if (n != 4) break;
        uint32_t v = Iap2NowPlayingBig(p.data, 4);
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> QueueChapterIndex: %u", v);
        // Turns the device's zero-based chapter into a one-based one: 0 becomes 1 and 4 becomes 5.
        // The low 16 bits are used, so 0xFFFF wraps to 0.
        status.chapter_index = static_cast<uint16_t>((v & 0xFFFF) + 1);
        break;
      }
      case 5:
      case 6: {
        if (n != 1) break;
        uint8_t v = p.data[0];
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, p.id == 5 ? "-> ShuffleMode: %u" : "-> RepeatMode: %u",
               v);
        // The listener gets the raw value, while the status keeps 1 and 2 and turns the rest into
        // 0: a 3 reaches the listener as 3 but is stored as 0.
        if (m_listener) {
          if (p.id == 5) m_listener->OnShuffleMode(v);
          else m_listener->OnRepeatMode(v);
        }
        (p.id == 5 ? status.shuffle : status.repeat) = v == 1 || v == 2 ? v : 0;
        break;
      }
      case 7:
      case 16: {
        const char* text = Iap2NowPlayingText(&texts, p, self);
        if (!text) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO,
               p.id == 7 ? "-> AppName: %s" : "-> PlaybackAppBundleID: %s", text);
        // One callback serves both attributes; the null argument marks the one that this parameter
        // does not carry.
        if (m_listener) {
          if (p.id == 7) m_listener->OnNowPlayingAppName(text, nullptr);
          else m_listener->OnNowPlayingAppName(nullptr, text);
        }
        break;
      }
      case 8: {
        const char* text = Iap2NowPlayingText(&texts, p, self);
        if (!text) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> MediaLibraryUniqueIdentifier: %s", text);
        break;
      }
      case 9:
        if (n != 1) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> iTunesRadioAd: %d", p.data[0]);
        *radio_ad = p.data[0] ? 1 : 0;
        break;
      case 10: {
        const char* text = Iap2NowPlayingText(&texts, p, self);
        if (!text) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> iTunesRadioStationName: %s", text);
        // The device object takes the name as bytes with their NUL.
        DaxArray<uint8_t> name(1);
        // The added 1 includes the NUL: "Jazz" is passed as five bytes.
        name.append(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text) + 1));
        if (m_listener) m_listener->OnNowPlayingPlaylistRadioStation(name);
        break;
      }
      case 11: {
        if (n != 8) break;
        uint64_t v = Iap2NowPlayingBig64(p.data);
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> iTunesRadioStationMediaPlaylistPersistentID: %llu",
               static_cast<unsigned long long>(v));
        // The field is plain bytes at an odd offset, hence memcpy instead of a cast. The
        // identifier is stored in the host's byte order, not in that of the message.
        memcpy(radio_playlist, &v, sizeof v);
        break;
      }
      case 12: {
        if (n != 2) break;
        uint32_t v = Iap2NowPlayingBig(p.data, 2);
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> PlaybackSpeed: %u (* 10)", v);
        // Stored times ten: 100 becomes 1000. Values up to 6553 fit the 16-bit field.
        status.speed = static_cast<uint16_t>(v * 10);
        break;
      }
      case 13:
        if (n != 1) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> SetElapsedTimeAvailable: %d", p.data[0]);
        // Also copied to m_elapsed_settable below, once the new status is stored.
        status.seek = p.data[0] ? 1 : 0;
        break;
      case 14:
        if (n != 1) break;
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> PlaybackQueueListAvail: %d", p.data[0]);
        *queue_list_available = p.data[0] ? 1 : 0;
        break;
      case 15: {
        if (n != 1) break;
        uint8_t id = p.data[0];
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> PlaybackQueueListTransferID: %d", id);
        // An error leaves the function before the status is stored or the audio reader is told.
        VelmoraError err = ArmQueueTransfer(id);
        if (err) return err;
        break;
      }
      case 17:
        DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_INFO, "-> PlaybackQueueListContentTransfer");
        break;
      default:
        break;
    }
  }

  // The listener hears of a changed item, queue index, queue list flag or queue count. A new
  // position, from 1000 to 2000 ms say, does not trigger this call but still reaches the audio
  // reader below. Must run before m_play_status is overwritten, since the old values are compared
  // here. The pointer is to a local record, valid during the call.
  if (item_changed || status.now_playing_index != m_play_status.now_playing_index ||
      status.reserved1[0] != m_play_status.reserved1[0] ||
      status.now_playing_count != m_play_status.now_playing_count) {
    if (m_listener) m_listener->OnNowPlayingPlayback(&status);
  }
  // Compares the whole record, reserved bytes included, so a change in the radio fields counts
  // too.
  if (memcmp(&status, &m_play_status, sizeof status) != 0) {
    m_play_status = status;
    // The release store pairs with the acquire load in CanSeek, which reads this flag instead of
    // m_play_status.
    __atomic_store_n(&m_elapsed_settable, m_play_status.seek ? 1u : 0u, __ATOMIC_RELEASE);
    DaxIAPAudioReader* reader = m_transport ? m_transport->audio_reader : nullptr;
    if (reader) reader->WritePlayStatus(m_play_status);
  }
  return DAX_OK;
}

// Prepares the transfer with this id to receive the queue. It handles both orders: if the transfer
// is already in m_file_transfers with its setup received, that object is used; if there is none, a
// new one is made and registered. Both end in Init_Playlist.
VelmoraError DaxIAP2::ArmQueueTransfer(uint8_t id) {
  void* self = static_cast<void*>(this);
  uint8_t version = 0;
  GetFileTransferSessionVersion(&version);
  // A version-2 device sends its queue as playlist content instead.
  if (version != 1 || !IsValidFileTransferID(id)) return DAX_OK;
  DaxSharedRef<DaxIAP2FileTransfer> transfer;
  bool created = false;
  auto* entry = m_file_transfers.Find(id);
  // An entry whose reference is empty counts as no transfer and leads to a new one.
  if (entry != m_file_transfers.end() && entry->value.get()) {
    transfer = entry->value;
    // A transfer with the same id in another state is refused, so Init_Playlist is not run on it
    // again.
    if (transfer->State() != DaxIAP2FileTransfer::kStateSetupReceived) {
      DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnPlaybackAttributes: error state of file transfer with id = %d: %e", self, id,
             DAXERR_NOT_AVAILABLE);
      return DAXERR_NOT_AVAILABLE;
    }
  } else {
    if (DaxSharedRef<DaxIAP2FileTransfer>::Make(&transfer) != DAX_OK) {
      DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnPlaybackAttributes: allocate file transfer for id = %d failed: %e", self, id,
             DAXERR_OUT_OF_MEMORY);
      return DAXERR_OUT_OF_MEMORY;
    }
    created = true;
  }
  // Comes before the registration, so a new transfer that fails here never enters m_file_transfers
  // and goes away with the local reference. An existing one keeps its entry.
  VelmoraError err = transfer->Init_Playlist(id, 3, 0, &m_link);
  if (err) {
    DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnPlaybackAttributes: starting file transfer for id = %d failed: %e", self, id, err);
    return err;
  }
  if (created) {
    // For new transfers alone; one found above is already registered under its id.
    err = AddFileTransfer(id, transfer);
    if (err) {
      DAXLOG(s_iap2_now_playing_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnPlaybackAttributes: allocate file transfer for id = %d failed: %e", self, id, err);
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return DAX_OK;
}
