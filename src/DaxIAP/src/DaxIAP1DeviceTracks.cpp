// Playing, selecting and describing the tracks of an iAP1 device's
// listings: "iaptrack" URLs with a database path ("ctx") and a record
// ("fid"), or a now-playing index ("fid" alone).

#include <string.h>

#include "DaxIAP1Device.h"
#include "DaxMetaNames.h"

namespace {

const DaxLogEx::Description kIAP1TracksLogDescription = {"Velmora/iAP/iAP1/tracks", "DaxIAP1Device", 0};
const DaxLogEx::Logger s_iap1_tracks_log(kIAP1TracksLogDescription);

// These kinds end up in media_type of DaxIAPTrackInfo, written through IAP1TracksDescribe.
constexpr uint32_t kIAP1TracksKindNowPlaying = 1;
constexpr uint32_t kIAP1TracksKindTrack = 2;
constexpr uint32_t kIAP1TracksKindAudiobook = 3;
constexpr uint32_t kIAP1TracksKindGeniusMix = 4;
constexpr uint32_t kIAP1TracksKindRadio = 5;
// Audiobook and Genius mix entries get these fixed values under DAXMETANAME_VFS_IAP_FLAGS. Tracks
// with full metadata get theirs from ComputeTrackFlags instead.
constexpr uint32_t kIAP1TracksAudiobookFlags = 2;
constexpr uint32_t kIAP1TracksGeniusMixFlags = 0x1000000;
/// Capability bit 2: the track has artwork.
constexpr uint32_t kIAP1TracksHasArtwork = 0x4;

/// Items of a "ctx" path (its "-" plus one; 0 for none) and its last item
/// (0 when it is not a number).
uint32_t IAP1TracksItems(const DaxString& ctx) {
  if (ctx.empty()) return 0;
  uint32_t items = 1;
  // The comparison adds 1 for each dash, so "1-5" gives 2 and "1-2-0-5" gives 4. Play and Select
  // pass this count to SelectDBRecord as the depth of the path.
  for (const char* c = ctx.c_str(); *c; ++c) items += *c == '-';
  return items;
}

uint32_t IAP1TracksLastItem(const DaxString& ctx) {
  const char* last = strrchr(ctx.c_str(), '-');
  // A path without a dash is its own last item: "1" gives 1, while "1-2-0-5" gives 5.
  last = last ? last + 1 : ctx.c_str();
  if (!*last) return 0;
  // The 64-bit accumulator lets the range check run after each digit. The value before a step is
  // at most 0xFFFFFFFF, so ten times that plus a digit cannot overflow.
  uint64_t value = 0;
  for (const char* c = last; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

/// A one-based "fid" of the URL (0 when absent or not above 0).
uint32_t IAP1TracksFid(const DaxString& url, bool* present) {
  DaxString text;
  *present = url.get_url_parameter("fid", &text) == DAX_OK;
  // The caller sees a malformed "fid" as present with the value 0, which is how Play tells a bad
  // index from a missing one.
  if (!*present || text.empty()) return 0;
  for (const char* c = text.c_str(); *c; ++c)
    if (*c < '0' || *c > '9') return 0;
  return text.atou32();
}

// Sends one command and blocks the calling thread until its result is in. The engine takes a
// DaxSharedRef of the base response type, hence the converted copy. Callers pass addresses of
// their locals for the engine to fill, so those must stay in scope until this returns.
template <typename Send>
VelmoraError IAP1TracksRun(const DaxSharedRef<DaxIAPCommandResponse>& wait, Send send) {
  DaxSharedRef<DaxIAPResponse> done(wait);
  send(done);
  return wait->WaitResult();
}

// Sets the identifying fields and leaves the duration alone, so callers that know it store it
// separately. A null info is accepted, which spares the callers a check. Entries reported without
// a position of their own pass index 0.
void IAP1TracksDescribe(DaxIAPTrackInfo* info, uint64_t index, uint32_t type, uint32_t kind) {
  if (!info) return;
  info->track_id = index;
  info->vfs_type = type;
  info->media_type = kind;
}

}  // namespace

// Without "ctx", the "fid" is a now-playing index, or playback simply resumes if that is missing
// too. With "ctx", its last item is the category and "fid" the one-based record in that list:
// "1-5" with fid 3 means category 5, depth 2 and zero-based record 2. Commands run synchronously,
// and the first error is returned.
VelmoraError DaxIAP1Device::Play(const char* url, DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Play(%s)", static_cast<void*>(this), url ? url : "");
  DaxString parsed;
  if (parsed.assign(url ? url : "")) return DAXERR_OUT_OF_MEMORY;
  // The fallback factory draws on m_responses and lives on the stack until the method returns,
  // which covers the synchronous commands below.
  DaxIAPResponseFactory own_factory(&m_responses);
  if (!factory) factory = &own_factory;
  DaxString ctx;
  bool has_ctx = parsed.get_url_parameter("ctx", &ctx) == DAX_OK;
  bool has_fid = false;
  uint32_t fid = IAP1TracksFid(parsed, &has_fid);
  // A "fid" that names no record (0 would select 0xFFFFFFFF: the way back
  // up, not a track).
  if (has_fid && fid == 0) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Play: invalid track index in %s: %e",
           static_cast<void*>(this), parsed.c_str(), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxSharedRef<DaxIAPCommandResponse> wait;
  if (!has_ctx) {
    VelmoraError err = factory->CreateResponse(&wait);
    if (err) return err;
    if (has_fid)
      return IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
        // The URL counts from 1 and the engine from 0, so fid 1 becomes index 0. The check above
        // has already refused 0, so the subtraction cannot wrap.
        m_engine.SetCurrentPlayingTrack(fid - 1, done);
      });
    return IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.PlayOrPause(true, done); });
  }
  uint32_t items = IAP1TracksItems(ctx);
  // The record number only has meaning relative to the hierarchy selected just before it. The lock
  // therefore spans selection and playback, so that another browsing call using this mutex cannot
  // change the selection in between. Each return below has to unlock by hand.
  pthread_mutex_lock(&m_browse_mutex);
  VelmoraError err = DAX_OK;
  // This case must come before the category check: the last item of "1" is 1, which that check
  // refuses.
  if (ctx.cmp("1") == 0 && has_fid && fid == 5) {
    // The Tracks entry of the audio hierarchy: every track from the first.
    err = factory->CreateResponse(&wait);
    if (!err)
      err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
        m_engine.SelectDBRecord(5, items, 0, done);
      });
    pthread_mutex_unlock(&m_browse_mutex);
    return err;
  }
  // The accepted categories are small, so the casts to uint8_t further down lose nothing. An empty
  // or non-numeric last item arrives as 0 and is refused here.
  uint32_t category = IAP1TracksLastItem(ctx);
  if (category != 3 && category != 5 && category != 7 && category != 8 && category != 10) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Play: invalid category %d detected: %e",
           static_cast<void*>(this), static_cast<int>(category), DAXERR_INVALID_ARG);
    pthread_mutex_unlock(&m_browse_mutex);
    return DAXERR_INVALID_ARG;
  }
  // A database path needs a record. A present but zero "fid" was refused earlier, so from here on
  // fid is at least 1.
  if (!has_fid) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Play: invalid track index in %s: %e",
           static_cast<void*>(this), parsed.c_str(), DAXERR_INVALID_ARG);
    pthread_mutex_unlock(&m_browse_mutex);
    return DAXERR_INVALID_ARG;
  }
  err = SelectHierarchies(ctx.c_str(), factory);
  // A result of 1 from SelectHierarchies counts as success, here as in Select and
  // DatabaseTrackInfo. Without this line it would stop the steps below and be returned as an
  // error.
  if (err == 1) err = DAX_OK;
  if (!err) err = factory->CreateResponse(&wait);
  if (!err) {
    uint16_t product = m_engine.UsbProductId();
    // For these three USB product ids a track of category 5 is started from the current selection.
    // Other products and categories go through a record count followed by SelectDBRecord.
    if (category == 5 && (product == 0x1209 || product == 0x120A || product == 0x1260)) {
      err = IAP1TracksRun(wait,
                          [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.PlayCurrentSelection(fid - 1, done); });
    } else {
      // The count is received but not read. What matters is the command's result: if it fails, no
      // record is selected.
      uint32_t records = 0;
      err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
        m_engine.GetNumberDBRecords(static_cast<uint8_t>(category), &records, done);
      });
      if (!err)
        err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
          m_engine.SelectDBRecord(static_cast<uint8_t>(category), items, fid - 1, done);
        });
    }
    if (err)
      DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Play() returned %e", static_cast<void*>(this), err);
  }
  pthread_mutex_unlock(&m_browse_mutex);
  return err;
}

// Starts playback for a listing entry. A nonzero index is one-based and is turned into a URL for
// Play; index 0, or no selection at all, plays the list named by "ctx" from its first record. The
// URL must carry "pid", though its value is not used here.
VelmoraError DaxIAP1Device::Select(const char* url, const VelmoraTrackSelection* selection,
                                   DaxIAPResponseFactory* factory) {
  uint32_t index = selection ? selection->index : 0;
  DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Select(%s, %u)", static_cast<void*>(this), url ? url : "",
         index);
  if (selection && (selection->flags & 1)) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: range is not supported for device selections: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxString parsed;
  if (parsed.assign(url ? url : "")) return DAXERR_OUT_OF_MEMORY;
  DaxString pid;
  DaxString ctx;
  bool has_ctx = parsed.get_url_parameter("ctx", &ctx) == DAX_OK;
  if (parsed.get_url_parameter("pid", &pid) != DAX_OK) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->Select: Select/SelectTrack called on invalid URL (pid is missing): %e", static_cast<void*>(this),
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // This branch leaves through Play, which locks m_browse_mutex itself, so it has to come before
  // this method takes that lock.
  if (index != 0) {
    VelmoraError err = parsed.set_url_parameter_uint("fid", index);
    if (!err && has_ctx && IAP1TracksItems(ctx) == 2 && ctx.cmp("1-5") != 0 && ctx.cmp("1-7") != 0) {
      // A list of folders of tracks: the entry's first track.
      DaxString deeper;
      // The zero-based entry and category 5 are appended to the path. For example, ctx "1-2" with
      // index 3 becomes "1-2-2-5" with fid 1, the first track of the third entry. "1-5" and "1-7"
      // are excluded because their entries are played directly.
      err = deeper.format("%s-%u-5", ctx.c_str(), index - 1);
      if (!err) err = parsed.set_url_parameter("ctx", deeper.c_str());
      if (!err) err = parsed.set_url_parameter_uint("fid", 1);
    }
    if (err) return err;
    return Play(parsed.c_str(), factory);
  }
  // Reached only with index 0, so an mmid that accompanies an index is ignored rather than
  // refused.
  if (selection && selection->mmid != 0) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: MMID is not supported: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (!has_ctx) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: called with invalid URL (ctx is missing): %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxIAPResponseFactory own_factory(&m_responses);
  if (!factory) factory = &own_factory;
  uint32_t items = IAP1TracksItems(ctx);
  uint32_t category = IAP1TracksLastItem(ctx);
  pthread_mutex_lock(&m_browse_mutex);
  VelmoraError err = SelectHierarchies(ctx.c_str(), factory);
  if (err == 1) err = DAX_OK;
  DaxSharedRef<DaxIAPCommandResponse> wait;
  if (!err) err = factory->CreateResponse(&wait);
  if (!err) {
    // Categories 5 and 7 are started by selecting record 0 at the path's depth. For other
    // categories the selection made by SelectHierarchies is itself played from index 0.
    if (category == 5 || category == 7)
      err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
        m_engine.SelectDBRecord(static_cast<uint8_t>(category), items, 0, done);
      });
    else
      err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.PlayCurrentSelection(0, done); });
  }
  if (!err) {
    // Devices of software 1.x report no new track index for a selection
    // played from its start: the first track is now playing.
    DaxString version;
    // If the version cannot be read, this step is skipped and err stays as it was, so playback
    // that has started is still reported as a success.
    if (m_engine.GetiPodSoftwareVersionString(&version) == DAX_OK && version.c_str()[0] == '1') {
      // The current status is copied first so that the update changes the track index and keeps
      // the other fields.
      DaxIAPPlayStatus status = m_engine.PlayStatus();
      status.now_playing_index = 0;
      m_engine.UpdatePlayStatus(status, true);
    }
  }
  pthread_mutex_unlock(&m_browse_mutex);
  return err;
}

// Describes a track from one of three sources: the stored now-playing pool when the URL has
// neither "ctx" nor "fid", the database when it has "ctx", and the device's now-playing list when
// it has "fid" alone. Both info and metapool may be null, and only what was asked for is filled.
VelmoraError DaxIAP1Device::GetTrackInfo(const char* url, DaxIAPTrackInfo* info, IDaxPool* metapool,
                                         DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetTrackInfo(%s)", static_cast<void*>(this),
         url ? url : "");
  DaxString parsed;
  if (parsed.assign(url ? url : "")) return DAXERR_OUT_OF_MEMORY;
  DaxIAPResponseFactory own_factory(&m_responses);
  if (!factory) factory = &own_factory;
  DaxString ctx;
  bool has_ctx = parsed.get_url_parameter("ctx", &ctx) == DAX_OK;
  bool has_fid = false;
  uint32_t fid = IAP1TracksFid(parsed, &has_fid);
  // The results of the two optional lookups are ignored, so these starting values are the
  // defaults: all item flags set and no artwork.
  uint32_t item_flags = 0xFFFFFFFFu;
  parsed.get_url_parameter_uint("itemflags", &item_flags);
  int32_t artwork = 0;
  parsed.get_url_parameter_int("artwork", &artwork);
  uint32_t track_type = MediaType(kTrackType);

  if (!has_ctx && !has_fid) {
    // The now-playing track itself.
    if (metapool) m_state.CopyTrackPool(metapool);
    IAP1TracksDescribe(info, 0, track_type, kIAP1TracksKindNowPlaying);
    return DAX_OK;
  }
  // This also catches a "ctx" without "fid", since a missing or malformed "fid" reads as 0. It
  // keeps the subtraction below from wrapping.
  if (fid < 1) {
    DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetTrackInfo: failed with invalid index: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint32_t record = fid - 1;
  if (has_ctx)
    return DatabaseTrackInfo(ctx, IAP1TracksLastItem(ctx), record, item_flags, artwork != 0, info, metapool, factory);

  DaxArray<IAP1TrackInfo> track;
  // The engine fills the array through its pointer and element 0 is read afterwards, so the
  // element has to exist before the call.
  if (track.resize(1)) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = m_engine.GetPBTrackInfo(record, &track, item_flags, 0, factory);
  if (err) return err;
  uint32_t flags = ComputeTrackFlags(track[0].capabilities, track[0].title.c_str());
  // Corrupt artwork is remembered here instead of returned at once, so the metadata is still
  // written and EndChanges still matches BeginChanges.
  VelmoraError result = DAX_OK;
  if (metapool) {
    metapool->BeginChanges();
    if (artwork != 0 && (track[0].capabilities & kIAP1TracksHasArtwork)) {
      DaxArray<uint8_t> image;
      // A transfer that failed leaves the track its metadata; artwork that
      // came but is no image is the device's corrupt data, and says so.
      if (m_artwork_transfer.GetArtworkPBSync(&m_engine, track[0], record, &image, factory) == DAXERR_CORRUPT)
        result = DAXERR_CORRUPT;
      if (image.length() != 0) metapool->AddData(DAXMETANAME_IMAGE, 0, image.data(), image.length(), DAX_POOL_BINARY);
    }
    // Record 0 also updates the engine's track flags, with or without a metapool. Here that
    // happens before FillTrackMetapool, which receives the flags by pointer.
    if (record == 0) m_engine.SetTrackFlags(flags);
    FillTrackMetapool(metapool, track[0], &flags, record, 0xFFFFFFFFu, m_state.NonAppleApplication(), false);
    metapool->EndChanges();
  } else if (record == 0) {
    m_engine.SetTrackFlags(flags);
  }
  // The caller gets the one-based fid as track_id, not the zero-based record used with the engine.
  IAP1TracksDescribe(info, fid, track_type, kIAP1TracksKindTrack);
  if (info) info->duration_ms = track[0].duration;
  return result;
}

// Answers GetTrackInfo for a database path; record is zero-based. It locks m_browse_mutex itself,
// so the caller must not hold it. Info is filled before the device is asked, so it may already be
// changed when an error is returned.
VelmoraError DaxIAP1Device::DatabaseTrackInfo(const DaxString& ctx, uint32_t category, uint32_t record,
                                              uint32_t item_flags, bool artwork, DaxIAPTrackInfo* info, IDaxPool* pool,
                                              DaxIAPResponseFactory* factory) {
  uint32_t track_type = MediaType(kTrackType);
  // Widening before the addition keeps the largest record from wrapping to 0.
  uint64_t fid = static_cast<uint64_t>(record) + 1;
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = DAX_OK;
  switch (category) {
    case 5: {
      IAP1TracksDescribe(info, fid, track_type, kIAP1TracksKindTrack);
      // Without track titles the basic description is the whole answer, and no command is sent.
      if (!HasTrackTitles()) return DAX_OK;
      DaxArray<IAP1TrackInfo> track;
      if (track.resize(1)) return DAXERR_OUT_OF_MEMORY;
      // As in Play, the selection and the commands that depend on it share one lock. The steps
      // chain on err instead of returning early, so a single unlock serves success and failure
      // alike.
      pthread_mutex_lock(&m_browse_mutex);
      err = SelectHierarchies(ctx.c_str(), factory);
      if (err == 1) err = DAX_OK;
      if (!err) err = factory->CreateResponse(&wait);
      uint32_t records = 0;
      if (!err)
        err = IAP1TracksRun(wait,
                            [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.GetNumberDBRecords(5, &records, done); });
      if (!err)
        err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
          m_engine.GetDBTrackInfo(record, &track, item_flags, done);
        });
      pthread_mutex_unlock(&m_browse_mutex);
      if (err) return err;
      if (info) info->duration_ms = track[0].duration;
      // A matching title replaces the description: the kind becomes radio and track_id 0, while
      // the duration stored just above stays.
      if (strncmp(track[0].title.c_str(), "iTunes Radio", 10) == 0)
        IAP1TracksDescribe(info, 0, track_type, kIAP1TracksKindRadio);
      if (!pool) return DAX_OK;
      pool->BeginChanges();
      VelmoraError result = DAX_OK;
      if (artwork && (track[0].capabilities & kIAP1TracksHasArtwork)) {
        DaxArray<uint8_t> image;
        result = m_artwork_transfer.GetArtworkDBSync(&m_engine, track[0], record, &image, factory);
        if (image.length() != 0) pool->AddData(DAXMETANAME_IMAGE, 0, image.data(), image.length(), DAX_POOL_BINARY);
      }
      uint32_t flags = ComputeTrackFlags(track[0].capabilities, track[0].title.c_str());
      FillTrackMetapool(pool, track[0], &flags, record, 0xFFFFFFFFu, m_state.NonAppleApplication(), false);
      pool->EndChanges();
      return result;
    }
    case 7: {
      IAP1TracksDescribe(info, fid, track_type, kIAP1TracksKindAudiobook);
      if (!HasTrackTitles()) return DAX_OK;
      // The response is created before locking, so a failure here can return without an unlock.
      err = factory->CreateResponse(&wait);
      if (err) return err;
      DaxArray<DaxString> names;
      pthread_mutex_lock(&m_browse_mutex);
      uint32_t records = 0;
      err = IAP1TracksRun(wait,
                          [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.GetNumberDBRecords(7, &records, done); });
      if (!err)
        err = IAP1TracksRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
          // Asks for exactly one name, starting at the wanted record.
          m_engine.RetrieveDBRecords(7, record, 1, &names, done);
        });
      pthread_mutex_unlock(&m_browse_mutex);
      if (err) return err;
      // Once the name has arrived, track_id changes from the fid to 0 and the pool gets the title.
      // With any other number of names the first description stands and the call still succeeds.
      if (names.length() == 1) {
        IAP1TracksDescribe(info, 0, track_type, kIAP1TracksKindAudiobook);
        if (pool) {
          pool->BeginChanges();
          pool->AddString(DAXMETANAME_TITLE, 0, names[0].c_str());
          pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, kIAP1TracksAudiobookFlags);
          pool->EndChanges();
        }
      }
      return DAX_OK;
    }
    case 8:
      // Category 8 succeeds but leaves info and pool untouched.
      return DAX_OK;
    case 10:
      // A Genius mix is described from constants alone, so no command is sent and no lock is
      // needed.
      IAP1TracksDescribe(info, 0, track_type, kIAP1TracksKindGeniusMix);
      if (pool) {
        pool->BeginChanges();
        pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, kIAP1TracksGeniusMixFlags);
        pool->EndChanges();
      }
      return DAX_OK;
    default:
      // Category 0, from an empty or non-numeric last item, lands here. So does 3, which Play
      // accepts but which has no description in this switch.
      DAXLOG(s_iap1_tracks_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetTrackInfo: invalid category %d detected: %e",
             static_cast<void*>(this), static_cast<int>(category), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
  }
}
