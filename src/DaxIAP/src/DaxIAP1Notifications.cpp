// The device's notifications and the play-status cache: the track-change
// detector, the cache with its hand-off to the audio reader, and the three
// notification handlers (play-status change, remote events, iPod
// notifications).
//
// The cache is written from the control thread (the handlers), the receive
// thread (RefreshPlayStatus after PlayControl answers) and the device's
// threads (UpdateMediaType, selections). Each read, comparison and store
// takes m_play_status_mutex; no command, owner call or audio-reader call is
// made while it is held, and a handler that asks the device first takes its
// copy after the answer.

#include <string.h>
#include <time.h>

#include "DaxIAP1.h"
#include "transport/DaxIAPAudioReader.h"

namespace {

const DaxLogEx::Description kIAP1NotificationsLogDescription = {"Velmora/iAP/iAP1/protocol", "DaxIAP1", 0};
const DaxLogEx::Logger s_iap1_notifications_log(kIAP1NotificationsLogDescription);

/// More than this many ms between the mark and a position report is a
/// track change the device did not announce.
constexpr int64_t kIAP1NotificationsTriggerMs = 2000;
// Speeds are in thousandths: 1000 is normal, and the audiobook settings below use 500, 1000 and
// 2000.
constexpr uint16_t kIAP1NotificationsNormalSpeed = 1000;

// Products for which a track-index item counts as a track change only when one is armed; for the
// others each such item is reported.
bool IAP1NotificationsInIndexConsumeSet(uint16_t pid) {
  return pid == 0x120A || pid == 0x1260 || pid == 0x1261 || pid == 0x1265;
}
// Products for which a position from 0 to 499 ms takes the armed track change.
bool IAP1NotificationsInEarlyPositionSet(uint16_t pid) {
  return pid == 0x1209 || pid == 0x1263 || pid == 0x1265 || pid == 0x1291;
}
// Products for which position 0 takes the armed track change; 1 to 499 ms does so only for those
// that are in the early set too.
bool IAP1NotificationsInStartPositionSet(uint16_t pid) {
  return pid == 0x120A || (pid >= 0x1260 && pid <= 0x1263) || pid == 0x1290;
}
// Products for which chapter information can also announce a changed playlist. It holds the
// index-consume set plus 0x1266 and 0x1267.
bool IAP1NotificationsInChapterSet(uint16_t pid) {
  return pid == 0x120A || pid == 0x1260 || pid == 0x1261 || (pid >= 0x1265 && pid <= 0x1267);
}
/// Products that report positions in one-byte notification mode too.
bool IAP1NotificationsPositionsInOneByteMode(uint16_t pid) {
  // This is exactly the union of the early and start position sets. A product added to either must
  // be added here too, or its positions are dropped in one-byte mode before they reach the
  // detector.
  return pid == 0x1209 || pid == 0x120A || (pid >= 0x1260 && pid <= 0x1263) || pid == 0x1265 || pid == 0x1290 ||
         pid == 0x1291;
}

const char* IAP1NotificationsTruth(bool value) { return value ? "true" : "false"; }

// The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined. Bytes
// 00 00 00 01 00 00 00 02 give 0x100000002.
uint64_t IAP1NotificationsReadBE64(const uint8_t* p) {
  return (static_cast<uint64_t>(IAP1ReadBE32(p)) << 32) | IAP1ReadBE32(p + 4);
}

/// Copies a name from the payload into out (at most size - 1 bytes): up to
/// its zero byte, or to the payload's end when it has none.
void IAP1NotificationsName(const uint8_t* bytes, uint32_t length, char* out, size_t size) {
  // The bound n + 1 < size leaves room for the closing zero, so size must be at least 1. With 256
  // bytes, at most 255 are copied and the zero lands at index 255.
  size_t n = 0;
  while (n < length && bytes[n] != 0 && n + 1 < size) {
    out[n] = static_cast<char>(bytes[n]);
    ++n;
  }
  out[n] = 0;
}

}  // namespace

/// One edit of the play-status cache: holds the cache mutex from the copy
/// to the store, so that no other writer's update is lost between them.
/// Commit stores, releases the mutex, then hands the record to the audio
/// reader and reports a track index to the owner.
class IAP1PlayStatusEdit {
 public:
  // The caller must have checked m_play_status_mutex_status first, since the lock is taken here
  // without a test. The calling thread must not hold the mutex already.
  explicit IAP1PlayStatusEdit(DaxIAP1* engine) : m_engine(engine), m_held(true) {
    pthread_mutex_lock(&engine->m_play_status_mutex);
    record = engine->m_play_status;
  }
  // An edit left without Commit is discarded and only the mutex is released. The handlers rely on
  // this when they return early from a switch.
  ~IAP1PlayStatusEdit() {
    if (m_held) pthread_mutex_unlock(&m_engine->m_play_status_mutex);
  }
  IAP1PlayStatusEdit(const IAP1PlayStatusEdit&) = delete;
  IAP1PlayStatusEdit& operator=(const IAP1PlayStatusEdit&) = delete;
  /// The cache as it is now (under the held mutex).
  const DaxIAPPlayStatus& Cached() const { return m_engine->m_play_status; }
  /// Stores record; force (or a new index with a non-empty list) reports
  /// the index to the owner. report_index false never reports.
  void Commit(bool force, bool report_index = true) {
    // To be called once per edit: it gives up the mutex, and the record may no longer be written
    // back afterwards. The old index comes from the cache at the moment of the store, not from the
    // caller's copy.
    int32_t old_index = -1;
    bool changed = m_engine->StorePlayStatusLocked(&record, &old_index);
    pthread_mutex_unlock(&m_engine->m_play_status_mutex);
    m_held = false;
    // Both calls below need the mutex released: each of them can lock it again, and the owner may
    // call back into the engine.
    if (changed) m_engine->HandPlayStatusToReader();
    // Without force, a new index is reported only while the list is non-empty. A change from 3 to
    // 4 with count 10 is reported; a change from 3 to -1 with count 0 is not.
    if (report_index && (force || (record.now_playing_index != old_index && record.now_playing_count != 0)))
      m_engine->ReportTrackIndex(record);
  }
  DaxIAPPlayStatus record;

 private:
  DaxIAP1* m_engine;
  bool m_held;
};

// Announces that a track change is expected. Changes are counted, and one is pending while the
// consumed count is below the armed count. Arming clears the time mark, so MarkTrackChangeTime()
// has to come after it for the timed trigger to work.
void DaxIAP1::ArmTrackChange() {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->ArmTrackChange()", static_cast<void*>(this));
  if (m_change_mutex_status != 0) return;
  pthread_mutex_lock(&m_change_mutex);
  ++m_change_armed;
  m_change_mark.tv_sec = m_change_mark.tv_nsec = 0;
  pthread_mutex_unlock(&m_change_mutex);
}

void DaxIAP1::MarkTrackChangeTime() {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->MarkTrackChangeTime()", static_cast<void*>(this));
  if (m_change_mutex_status != 0) return;
  pthread_mutex_lock(&m_change_mutex);
  // The monotonic clock keeps the elapsed time right when the wall clock is set.
  clock_gettime(CLOCK_MONOTONIC, &m_change_mark);
  // A mark at the clock's very start would read as "none".
  if (m_change_mark.tv_sec == 0 && m_change_mark.tv_nsec == 0) m_change_mark.tv_nsec = 1;
  pthread_mutex_unlock(&m_change_mutex);
}

// Takes the pending change, if there is one, whatever its age. All armed changes collapse into
// one: with armed 3 and consumed 1 the result is true, consumed becomes 3, and the next call
// returns false.
bool DaxIAP1::ConsumeTrackChange() {
  if (m_change_mutex_status != 0) return false;
  pthread_mutex_lock(&m_change_mutex);
  bool pending = m_change_consumed < m_change_armed;
  m_change_consumed = m_change_armed;
  m_change_mark.tv_sec = m_change_mark.tv_nsec = 0;
  pthread_mutex_unlock(&m_change_mutex);
  return pending;
}

// The timed form of ConsumeTrackChange(): it takes a pending change only when a mark is set and
// older than the limit. Otherwise the change and its mark stay for a later report.
bool DaxIAP1::TriggerTrackChange() {
  if (m_change_mutex_status != 0) return false;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&m_change_mutex);
  bool fired = false;
  bool marked = m_change_mark.tv_sec != 0 || m_change_mark.tv_nsec != 0;
  if (marked && m_change_consumed < m_change_armed) {
    // The nanosecond part may be negative and then corrects the seconds. From 10.9 s to 13.0 s
    // this is 3000 - 900 = 2100 ms, which fires; exactly 2000 ms does not.
    int64_t elapsed_ms = (static_cast<int64_t>(now.tv_sec) - m_change_mark.tv_sec) * 1000 +
                         (static_cast<int64_t>(now.tv_nsec) - m_change_mark.tv_nsec) / 1000000;
    if (elapsed_ms > kIAP1NotificationsTriggerMs) {
      m_change_consumed = m_change_armed;
      m_change_mark.tv_sec = m_change_mark.tv_nsec = 0;
      fired = true;
    }
  }
  pthread_mutex_unlock(&m_change_mutex);
  return fired;
}

// Forgets pending changes without reporting them, unlike ConsumeTrackChange(), which tells its
// caller that there was one.
void DaxIAP1::ResetTrackChange() {
  if (m_change_mutex_status != 0) return;
  pthread_mutex_lock(&m_change_mutex);
  m_change_armed = m_change_consumed = 0;
  m_change_mark.tv_sec = m_change_mark.tv_nsec = 0;
  pthread_mutex_unlock(&m_change_mutex);
}

DaxIAPPlayStatus DaxIAP1::PlayStatus() {
  // With no usable mutex the record is returned without locking; the writers in this unit then
  // leave the cache alone.
  if (m_play_status_mutex_status != 0) return m_play_status;
  pthread_mutex_lock(&m_play_status_mutex);
  DaxIAPPlayStatus copy = m_play_status;
  pthread_mutex_unlock(&m_play_status_mutex);
  return copy;
}

// The caller holds m_play_status_mutex. The record is completed in place, so the caller afterwards
// reports the same values that were stored. The result tells whether the cache changed and the
// audio reader needs a new copy.
bool DaxIAP1::StorePlayStatusLocked(DaxIAPPlayStatus* record, int32_t* old_index) {
  *old_index = m_play_status.now_playing_index;
  // In these states the track id follows the index, one higher so that index 0 differs from "no
  // track": index 4 gives 5, and index -1 gives 0. The widening to 64 bits comes before the
  // addition, so the largest index does not overflow.
  if (record->state >= kDaxIAPPlayPlaying && record->state <= kDaxIAPPlayPaused)
    record->track_id = static_cast<uint64_t>(static_cast<int64_t>(record->now_playing_index) + 1);
  if (memcmp(record, &m_play_status, sizeof m_play_status) == 0) return false;
  m_play_status = *record;
  // Counts the stores; HandPlayStatusToReader() compares it with the number it last handed over to
  // see whether the reader is behind.
  ++m_play_status_stored;
  return true;
}

// Must be called without m_play_status_mutex held. The lock order is hand-off mutex first, then
// cache mutex, and the cache mutex is released before the reader is called.
void DaxIAP1::HandPlayStatusToReader() {
  DaxIAPAudioReader* reader = m_components ? m_components->audio_reader : nullptr;
  if (!reader) return;
  // The hand-off mutex orders the hand-offs: whoever comes last gives the
  // reader the newest record, and no older record follows it.
  pthread_mutex_lock(&m_play_status_handoff_mutex);
  pthread_mutex_lock(&m_play_status_mutex);
  DaxIAPPlayStatus copy = m_play_status;
  uint64_t stored = m_play_status_stored;
  pthread_mutex_unlock(&m_play_status_mutex);
  // Another thread may already have handed over this store or a newer one. If stores 7 and 8 are
  // followed by two hand-offs, the first gives the reader record 8 and the second finds nothing to
  // do.
  if (stored != m_play_status_handed) {
    m_play_status_handed = stored;
    reader->WritePlayStatus(copy);
  }
  pthread_mutex_unlock(&m_play_status_handoff_mutex);
}

// Tells the owner the index and lets it correct the track count through the pointer. A corrected
// count goes into the cache and on to the reader, but is not reported to the owner again, so there
// is no loop.
void DaxIAP1::ReportTrackIndex(const DaxIAPPlayStatus& record) {
  IDaxIAP1Owner* owner = m_owner;
  if (!owner) return;
  uint32_t count = record.now_playing_count;
  // An index of -1 reaches the owner as 0xFFFFFFFF; this happens when a forced report follows
  // "playback stopped".
  owner->OnNowPlayingTrackIndex(static_cast<uint32_t>(record.now_playing_index), &count);
  if (count == record.now_playing_count) return;
  bool changed = false;
  pthread_mutex_lock(&m_play_status_mutex);
  // Compared with the cache again, because another writer may have stored the same count while the
  // owner was being called.
  if (m_play_status.now_playing_count != count) {
    m_play_status.now_playing_count = count;
    ++m_play_status_stored;
    changed = true;
  }
  pthread_mutex_unlock(&m_play_status_mutex);
  if (changed) HandPlayStatusToReader();
}

// Flag 0x2 selects the audiobook speed. The flag and the audiobook speed arrive in separate
// notifications, so whoever changes either one has to compute the speed anew.
uint16_t DaxIAP1::EffectiveSpeed(const DaxIAPPlayStatus& record) {
  return (record.flags & 0x2) ? record.audiobook_speed : kIAP1NotificationsNormalSpeed;
}

uint32_t DaxIAP1::SoftwareVersionNumber() const {
  // Version 5.1.1 gives 511 and 6.0.0 gives 600, so versions compare as plain numbers.
  return 100u * m_ipod_software_version[0] + 10u * m_ipod_software_version[1] + m_ipod_software_version[2];
}

VelmoraError DaxIAP1::UpdatePlayStatus(const DaxIAPPlayStatus& record, bool force) {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->UpdatePlayStatus(force = %d)",
         static_cast<void*>(this), force ? 1 : 0);
  if (m_play_status_mutex_status != 0) return DAX_OK;
  IAP1PlayStatusEdit edit(this);
  // Replaces the whole record, so fields another writer changed since the caller took its copy are
  // overwritten.
  edit.record = record;
  edit.Commit(force);
  return DAX_OK;
}

VelmoraError DaxIAP1::RefreshPlayStatus() {
  if (!m_one_byte_notifications || m_play_status_mutex_status != 0) return DAX_OK;
  // The copy is compared in the same hold: its index is the cache's, so a
  // refresh never reports a track index (the receive thread must not wait
  // for the answers it delivers).
  IAP1PlayStatusEdit edit(this);
  // The record is an unchanged copy, so the one thing this store can alter is the track id that
  // StorePlayStatusLocked() derives from the index. If that is already right, nothing is handed to
  // the reader.
  edit.Commit(false, false);
  return DAX_OK;
}

VelmoraError DaxIAP1::SetTrackFlags(uint32_t flags) {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->SetTrackFlags(0x%x)", static_cast<void*>(this),
         flags);
  if (m_play_status_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_play_status_mutex);
  m_play_status.flags = flags;
  m_play_status.speed = EffectiveSpeed(m_play_status);
  // Counted as a store even when the flags are the same, so the reader gets the record on each
  // call.
  ++m_play_status_stored;
  pthread_mutex_unlock(&m_play_status_mutex);
  HandPlayStatusToReader();
  return DAX_OK;
}

VelmoraError DaxIAP1::WriteTrackPool(IDaxPool* pool) {
  DaxIAPAudioReader* reader = m_components ? m_components->audio_reader : nullptr;
  return reader ? reader->WritePool(pool) : DAX_OK;
}

// Picks the detector for position v: from 500 ms on the timed trigger, below that the immediate
// one if the product's sets allow it. Product 0x1261 consumes at 0, does nothing at 200 and uses
// the timer at 700; product 0x1209 consumes at 200 as well. The handler calls this with the cache
// mutex held, so code holding m_change_mutex must not lock the cache.
bool DaxIAP1::DetectPositionChange(uint32_t v, bool* detected) {
  uint16_t pid = m_usb_product_id;
  bool early = IAP1NotificationsInEarlyPositionSet(pid);
  bool start = IAP1NotificationsInStartPositionSet(pid);
  *detected = true;
  bool fired = false;
  if (v >= 500) {
    fired = TriggerTrackChange();
  } else if (v == 0 && (early || start)) {
    fired = ConsumeTrackChange();
  } else if (early) {
    fired = ConsumeTrackChange();
  } else {
    *detected = false;
    return false;
  }
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE, "change detect: 'ms == %u' trigger returns '%s'", v,
         IAP1NotificationsTruth(fired));
  return fired;
}

VelmoraError DaxIAP1::OnPlayStatusChangeNotification(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnPlayStatusChangeNotification()",
         static_cast<void*>(this));
  uint32_t length = command->payload.length();
  if (length == 0) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->OnPlayStatusChangeNotification: invalid payload size: %e", static_cast<void*>(this),
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_play_status_mutex_status != 0) return DAX_OK;
  const uint8_t* p = command->payload.data();
  uint8_t item = p[0];
  // Items shorter than five bytes have no 32-bit value and read as 0 here; those that use value
  // are held to their length by the table below.
  uint32_t value = length >= 5 ? IAP1ReadBE32(p + 1) : 0;
  // Full payload length for items 0 to 14, counting the item byte: 5 is the item and a 32-bit
  // value, 9 the item and a 64-bit one. The check makes the later reads of p[1] and p + 1 stay
  // inside the payload. Higher items pass unchecked and end in the default case, which reads no
  // further.
  static const uint8_t kIAP1NotificationsItemLength[] = {1, 5, 1, 1, 5, 5, 2, 5, 5, 5, 9, 2, 1, 5, 5};
  if (item < sizeof kIAP1NotificationsItemLength && length != kIAP1NotificationsItemLength[item]) return DAX_OK;
  IDaxIAP1Owner* owner = m_owner;

  if (item == 14) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Playback engine contents changed: %u", value);
    // From version 6.0.0 on the index is not asked for and the cached one stays.
    bool reread = SoftwareVersionNumber() < 600;
    uint32_t index = 0;
    VelmoraError err = DAX_OK;
    // Asked before the cache is copied: the answer may take a while and
    // other writers go on meanwhile.
    if (reread) err = GetCurrentPlayingTrackIndex(&index);
    IAP1PlayStatusEdit edit(this);
    edit.record.now_playing_count = value;
    bool force = false;
    // When the query fails the new count is still stored, with the index left as it was.
    if (reread && err) {
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnPlayStatusChangeNotification: GetCurrentPlayingTrackIndex() returned %e",
             static_cast<void*>(this), err);
    } else if (reread) {
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->OnPlayStatusChangeNotification: Get track index: old: %d, new: %d", static_cast<void*>(this),
             static_cast<int>(edit.record.now_playing_index), static_cast<int>(index));
      // Compared before the index is overwritten. The forced report goes out even if the new count
      // is 0.
      force = edit.record.now_playing_index != static_cast<int32_t>(index);
      edit.record.now_playing_index = static_cast<int32_t>(index);
    }
    edit.Commit(force);
    if (owner) owner->OnNowPlayingPlaylistChanged();
    return DAX_OK;
  }

  // The cache mutex is held from here to Commit, so the cases below must not send a command or
  // call the owner; they set force and playlist_changed, which are acted on after the store.
  IAP1PlayStatusEdit edit(this);
  DaxIAPPlayStatus& r = edit.record;
  bool force = false;
  bool playlist_changed = false;
  switch (item) {
    case 0:
      r.speed = 0;
      r.track_id = 0;
      r.position_ms = 0;
      r.state = kDaxIAPPlayStopped;
      r.now_playing_index = -1;
      r.now_playing_count = 0;
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Playback stopped");
      // Commit does not report an index by itself when the count is 0, so the stop has to be
      // forced to reach the owner.
      force = true;
      playlist_changed = true;
      break;
    case 1: {
      int32_t old = r.now_playing_index;
      r.now_playing_index = static_cast<int32_t>(value);
      if (IAP1NotificationsInIndexConsumeSet(m_usb_product_id)) {
        // Without a pending change force is false, yet Commit still reports an index that differs
        // from the cached one if the list is non-empty. What is lost is the playlist callback.
        force = ConsumeTrackChange();
        DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE,
               "-> change detect: track index occured, trigger returns '%s'", IAP1NotificationsTruth(force));
        playlist_changed = force;
      } else {
        force = true;
        playlist_changed = m_one_byte_notifications != 0;
      }
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Track index: old: %d, new: %d",
             static_cast<int>(old), static_cast<int>(r.now_playing_index));
      break;
    }
    case 2:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Playback FFW seek stop");
      return DAX_OK;
    case 3:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Playback REW seek stop");
      return DAX_OK;
    case 4:
      // In one-byte mode the position is ignored for other products, so neither the cache nor the
      // detector sees it.
      if (m_one_byte_notifications && !IAP1NotificationsPositionsInOneByteMode(m_usb_product_id)) return DAX_OK;
      r.position_ms = value;
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Track offset (ms): %u", value);
      {
        bool detected = false;
        force = DetectPositionChange(value, &detected);
        playlist_changed = force;
      }
      break;
    case 5:
      // The cache counts chapters from 1 and keeps 0 for "none": value 3 is stored as 4, and
      // 0xFFFFFFFF wraps to 0.
      r.chapter_index = static_cast<uint16_t>(value + 1);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Chapter index: %u", value);
      break;
    case 6:
      switch (p[1]) {
        case 2:
          // Unlike item 0 this leaves the speed alone and forces no report. As the count becomes
          // 0, the owner hears of neither the new index nor a playlist change.
          r.track_id = 0;
          r.position_ms = 0;
          r.state = kDaxIAPPlayStopped;
          r.now_playing_index = -1;
          r.now_playing_count = 0;
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> stopped");
          break;
        case 5:
          r.state = kDaxIAPPlayFastForward;
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> FFW seek started");
          break;
        case 6:
          r.state = kDaxIAPPlayRewind;
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> REW seek started");
          break;
        case 7:
          // The end of a seek is stored as paused; playing comes back only with a later status.
          r.state = kDaxIAPPlayPaused;
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> FFW/REW seek stopped");
          break;
        case 10:
          r.state = kDaxIAPPlayPlaying;
          r.speed = EffectiveSpeed(r);
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> playing");
          break;
        case 11:
          r.state = kDaxIAPPlayPaused;
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> paused");
          break;
        default:
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> reserved playback status!");
          break;
      }
      break;
    case 7:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Track offset (secs): %u", value);
      return DAX_OK;
    case 8:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Chapter Time (ms): %u", value);
      return DAX_OK;
    case 9:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Chapter Time (secs): %u", value);
      return DAX_OK;
    case 10: {
      uint64_t uid = IAP1NotificationsReadBE64(p + 1);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Track UID: %llu (old: %llu)",
             static_cast<unsigned long long>(uid), static_cast<unsigned long long>(edit.Cached().track_uid));
      // A new UID forces a report even if the index is the same, as when another track takes the
      // same place in the list.
      force = uid != edit.Cached().track_uid;
      r.track_uid = uid;
      break;
    }
    case 11:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Play mode: %d", p[1]);
      return DAX_OK;
    case 12:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Lyrics ready");
      return DAX_OK;
    case 13:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Capabilities: %u", value);
      // Only bit 0 of the capabilities is used; it becomes flag 0x2 and the other flags stay.
      // Value 5 turns flags 0x1 into 0x3, and the speed then follows the audiobook speed.
      r.flags = (r.flags & ~0x2u) | ((value & 0x1) ? 0x2u : 0u);
      r.speed = EffectiveSpeed(r);
      break;
    default:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnPlayStatusChangeNotification: unknown item %d received", static_cast<void*>(this), item);
      return DAX_OK;
  }
  edit.Commit(force);
  // Called after Commit, so an owner that reads PlayStatus() from the callback sees the new record
  // and does not block on the mutex.
  if (playlist_changed && owner) owner->OnNowPlayingPlaylistChanged();
  return DAX_OK;
}

VelmoraError DaxIAP1::OnRemoteEventNotification(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnRemoteEventNotification()",
         static_cast<void*>(this));
  uint32_t length = command->payload.length();
  if (length == 0) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OnRemoteEventNotification: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (m_play_status_mutex_status != 0) return DAX_OK;
  const uint8_t* p = command->payload.data();
  uint8_t event = p[0];
  IDaxIAP1Owner* owner = m_owner;
  // Indexed by event number. An entry with text is logged and ends the handling, whatever its
  // length; a null entry goes on to the length check and the cases below.
  static const char* const kIAP1NotificationsLogOnly[] = {
      nullptr, nullptr, nullptr, nullptr, "-> Mute/volume", "-> Power/battery", "-> Equalizer state", nullptr, nullptr,
      "-> Date/time", "-> Alarm", "-> Backlight", "-> Hold switch", "-> Sound check", nullptr,
      "-> Track position (secs)", "-> Mute/UI/Absolute volume", "-> Capabilities"};
  if (event < sizeof kIAP1NotificationsLogOnly / sizeof kIAP1NotificationsLogOnly[0] &&
      kIAP1NotificationsLogOnly[event]) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "%s", kIAP1NotificationsLogOnly[event]);
    return DAX_OK;
  }
  // A value of the wrong length changes nothing.
  static const uint8_t kIAP1NotificationsEventLength[] = {5, 5, 9, 2, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5};
  // A 0 in the table means "not checked" and stands only at events that the text table has already
  // ended. The events handled below thus have their exact length, and their reads stay inside the
  // payload.
  if (event < sizeof kIAP1NotificationsEventLength && kIAP1NotificationsEventLength[event] &&
      length != kIAP1NotificationsEventLength[event])
    return DAX_OK;

  if (event == 7) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> ShuffleMode (%d)", p[1]);
    // The owner gets the raw mode byte, while the cache below keeps only 1 and 2 and stores
    // anything else as 0.
    if (owner) owner->OnShuffleModeChanged(p[1]);
    uint32_t index = 0;
    // Asked before the edit is opened, since the command must not wait for its answer with the
    // cache mutex held. If it fails, the shuffle mode is stored all the same.
    VelmoraError err = GetCurrentPlayingTrackIndex(&index);
    IAP1PlayStatusEdit edit(this);
    bool force = false;
    if (err) {
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->OnRemoteEventNotification: GetCurrentPlayingTrackIndex() returned %e", static_cast<void*>(this),
             err);
    } else {
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO,
             "[0x%p]->OnRemoteEventNotification: get track index: old: %d, new: %d", static_cast<void*>(this),
             static_cast<int>(edit.record.now_playing_index), static_cast<int>(index));
      force = edit.record.now_playing_index != static_cast<int32_t>(index);
      edit.record.now_playing_index = static_cast<int32_t>(index);
    }
    edit.record.shuffle = (p[1] == 1 || p[1] == 2) ? p[1] : 0;
    edit.Commit(force);
    return DAX_OK;
  }
  if (event == 8) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> RepeatMode (%d)", p[1]);
    if (owner) owner->OnRepeatModeChanged(p[1]);
    IAP1PlayStatusEdit edit(this);
    edit.record.repeat = (p[1] == 1 || p[1] == 2) ? p[1] : 0;
    // No force is needed, as the index is untouched; the reader still gets the record if the
    // repeat mode changed.
    edit.Commit(false);
    return DAX_OK;
  }

  IAP1PlayStatusEdit edit(this);
  DaxIAPPlayStatus& r = edit.record;
  bool force = false;
  bool playlist_changed = false;
  switch (event) {
    case 0:
      r.position_ms = IAP1ReadBE32(p + 1);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Track position: %u", r.position_ms);
      break;
    case 1:
      r.now_playing_index = static_cast<int32_t>(IAP1ReadBE32(p + 1));
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Track index: %d",
             static_cast<int>(r.now_playing_index));
      // This event reports the index each time, without asking the track-change detector.
      force = true;
      break;
    case 2: {
      r.now_playing_index = static_cast<int32_t>(IAP1ReadBE32(p + 1));
      r.chapter_count = IAP1ReadBE16(p + 5);
      uint16_t chapter = IAP1ReadBE16(p + 7);
      // A chapter of 0xFFFF or an empty chapter list gives 0, "none"; otherwise chapter 0 of 12 is
      // stored as 1.
      r.chapter_index = (chapter == 0xFFFF || r.chapter_count == 0) ? 0 : static_cast<uint16_t>(chapter + 1);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Chapter information (track %d, chapter %u of %u)",
             static_cast<int>(r.now_playing_index), r.chapter_index, r.chapter_count);
      // The pending change is taken for each product, even outside the chapter set. There it only
      // forces the index report and does not announce a playlist change.
      force = ConsumeTrackChange();
      if (IAP1NotificationsInChapterSet(m_usb_product_id)) {
        DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_TRACE,
               "-> change detect: track index occured, trigger returns '%s'", IAP1NotificationsTruth(force));
        playlist_changed = force;
      }
      break;
    }
    case 3:
      switch (p[1]) {
        // Only the state changes here; index, count and position stay, unlike the stop in
        // OnPlayStatusChangeNotification().
        case 0: r.state = kDaxIAPPlayStopped; break;
        case 1:
          r.state = kDaxIAPPlayPlaying;
          r.speed = (edit.Cached().flags & 0x2) ? r.audiobook_speed : kIAP1NotificationsNormalSpeed;
          break;
        case 2: r.state = kDaxIAPPlayPaused; break;
        case 3: r.state = kDaxIAPPlayFastForward; break;
        case 4: r.state = kDaxIAPPlayRewind; break;
        // Also stored as playing, but the speed is left as it was, whereas value 1 sets it anew.
        case 5: r.state = kDaxIAPPlayPlaying; break;
        default:
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_WARNING,
                 "[0x%p]->OnRemoteEventNotification: unknown play status %d received", static_cast<void*>(this), p[1]);
          break;
      }
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Play status: %d => state = %d, speed = %u", p[1],
             static_cast<int>(r.state), r.speed);
      break;
    case 14:
      if (p[1] == 0x01)
        r.audiobook_speed = 2000;
      else if (p[1] == 0x00)
        r.audiobook_speed = 1000;
      else if (p[1] == 0xFF)
        r.audiobook_speed = 500;
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Audiobook playback indicator = %02X -> speed = %u",
             p[1], r.audiobook_speed);
      // The new audiobook speed is kept in any case but becomes the current speed only while flag
      // 0x2 is set. With 0x01 the speed is 2000 with the flag and 1000 without it. Other indicator
      // bytes leave the stored audiobook speed alone.
      r.speed = EffectiveSpeed(r);
      break;
    case 18:
      r.now_playing_count = IAP1ReadBE32(p + 1);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Playback engine contents changed: %u",
             r.now_playing_count);
      // Forced because the index itself has not changed; the report also gives the owner the
      // chance to correct the new count.
      force = true;
      playlist_changed = true;
      break;
    default:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_WARNING,
             "[0x%p]->OnRemoteEventNotification: unknown item %d received", static_cast<void*>(this), event);
      return DAX_OK;
  }
  edit.Commit(force);
  if (playlist_changed && owner) owner->OnNowPlayingPlaylistChanged();
  return DAX_OK;
}

VelmoraError DaxIAP1::OniPodNotification(DaxIAP1Cmd* command) {
  DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OniPodNotification()", static_cast<void*>(this));
  uint32_t length = command->payload.length();
  if (length == 0) {
    DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->OniPodNotification: invalid payload size: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  const uint8_t* p = command->payload.data();
  IDaxIAP1Owner* owner = m_owner;
  // Lives only for this call, so an owner that keeps a name has to copy it.
  char name[256];
  switch (p[0]) {
    case 2: {
      // Flow control only informs: the link does not pause for it.
      uint32_t wait_ms = length >= 5 ? IAP1ReadBE32(p + 1) : 0;
      // The overflow id takes bytes 5 and 6, so at least seven bytes are needed: the type, four
      // for the time and two for the id.
      if (length > 6)
        DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Flow control for %u ms (overflow_id = %u)",
               wait_ms, IAP1ReadBE16(p + 5));
      else
        DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Flow control for %u ms (non-IDPS)", wait_ms);
      break;
    }
    case 9:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Database changed");
      if (owner) owner->OnDatabaseChanged();
      break;
    case 10:
      // The length is at least 1 here, so length - 1 cannot wrap; a payload with only the type
      // byte gives an empty name.
      IAP1NotificationsName(p + 1, length - 1, name, sizeof name);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> NowPlayingApplicationBundleName: \"%s\"", name);
      // The display name comes first and the bundle name second; the null marks the one this
      // notification does not carry.
      if (owner) owner->OnNowPlayingAppName(nullptr, name);
      break;
    case 17:
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> Bluetooth Connection Status");
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "[0x%p]->OnBluetoothConnectionStatus(data, %zu)",
             static_cast<void*>(this), static_cast<size_t>(length - 1));
      if (m_bluetooth_client) {
        // At least 14 bytes must follow the type byte, because OnBluetoothConnectionStatus() gets
        // a pointer without a length.
        if (length - 1 > 13)
          OnBluetoothConnectionStatus(p + 1);
        else
          DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_ERROR,
                 "[0x%p]->OnBluetoothConnectionStatus: Invalid payload size: %e", static_cast<void*>(this),
                 DAXERR_INVALID_ARG);
      }
      break;
    case 19:
      IAP1NotificationsName(p + 1, length - 1, name, sizeof name);
      DAXLOG(s_iap1_notifications_log, DaxLogEx::LEVEL_INFO, "-> NowPlayingApplicationDisplayName: \"%s\"", name);
      if (owner) owner->OnNowPlayingAppName(name, nullptr);
      break;
    // Other types are ignored and still answered with DAX_OK, so an unknown notification is not an
    // error.
    default:
      break;
  }
  return DAX_OK;
}
