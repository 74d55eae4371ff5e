// The device's playback operations: playing and selecting the track and
// folder URLs the browser hands out, resuming the default playback,
// seeking and queue positions, and describing a track to the media engine.
// Play commands go to the engine; key taps through the HID key events.

#include <stdio.h>
#include <string.h>

#include "DaxIAP2Device.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPPlayStatus.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "DaxString.h"

namespace {

const DaxLogEx::Description kIap2PlaybackLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_playback_log(kIap2PlaybackLogDescription);

/// The caller has to resolve the selection another way (a playlist
/// selector): this device cannot play it itself.
const VelmoraError kIap2PlaybackResolveElsewhere = 40;
// Base codes before GetVfsType adds the transport. Bits 16 to 19 are clear in both, so OR-ing in
// the transport value loses nothing.
const uint32_t kIap2PlaybackTrackType = 0x34A00521;
const uint32_t kIap2PlaybackContainerType = 0x34A00662;
/// The media-library client does not look items up.
const VelmoraError kIap2PlaybackNoItemLookUps = 112;
/// User keys of the key events.
const uint32_t kIap2PlaybackKeyPlay = 1;
const uint32_t kIap2PlaybackKeyPress = 1;
// Press and release go in as the first argument of KeyUserEvent, with the key itself as the
// second.
const uint32_t kIap2PlaybackKeyRelease = 2;
/// Play kinds of the engine's PlayTrack.
const uint32_t kIap2PlaybackKindCurrent = 1;
// Used when the URL names a track by uid or pid; the current kind above is what remains when it
// names none and sets no flag.
const uint32_t kIap2PlaybackKindItem = 2;
const uint32_t kIap2PlaybackKindAudiobook = 3;
const uint32_t kIap2PlaybackKindGenius = 4;
const uint32_t kIap2PlaybackKindRadio = 5;
const uint32_t kIap2PlaybackKindCollection = 7;
/// Collection types of the library's listings.
const int32_t kIap2PlaybackTypeArtist = 1;
// Select also switches to this type when an artist listing was reached through an album artist's
// id.
const int32_t kIap2PlaybackTypeAlbumArtist = 3;
const int32_t kIap2PlaybackTypeGenre = 4;
const int32_t kIap2PlaybackTypeComposer = 5;
const int32_t kIap2PlaybackTypeAllSongs = 6;
/// The index of the all-songs entry in a library's root listing.
const uint32_t kIap2PlaybackAllSongsEntry = 6;

/// A URL's parameters as the playback operations read them.
class Iap2PlaybackUrl {
 public:
  // A null URL is stored as empty text, so every later lookup works on a real string. The copy can
  // fail, so callers check error() before reading parameters.
  explicit Iap2PlaybackUrl(const char* url) : m_error(m_url.assign(url ? url : "")) {}
  VelmoraError error() const { return m_error; }
  const DaxString& url() const { return m_url; }
  // Writable access for Select, which edits this private copy and hands it on to Play; the
  // caller's URL text is never changed.
  DaxString& url() { return m_url; }
  bool Has(const char* key) const {
    DaxString value;
    return m_url.get_url_parameter(key, &value) == DAX_OK;
  }
  /// A 64-bit number; fallback when absent.
  uint64_t U64(const char* key, uint64_t fallback = 0) const {
    // The fallback covers only an absent key. A key that is present gives whatever atou64 makes of
    // its text, so callers that must tell a zero id from a missing one use Has or Text as well.
    DaxString value;
    return m_url.get_url_parameter(key, &value) == DAX_OK ? value.atou64() : fallback;
  }
  int32_t Int(const char* key, int32_t fallback) const {
    // Any failure of the lookup gives the fallback, so callers pick one that cannot be mistaken
    // for a real value, such as -1 for ctype.
    int32_t value = fallback;
    return m_url.get_url_parameter_int(key, &value) == DAX_OK ? value : fallback;
  }
  uint32_t Uint(const char* key, uint32_t fallback) const {
    uint32_t value = fallback;
    return m_url.get_url_parameter_uint(key, &value) == DAX_OK ? value : fallback;
  }
  /// Whether a flag parameter reads 1.
  bool Flag(const char* key) const { return Int(key, 0) == 1; }
  /// The text of key: whether it is present (out holds it then).
  bool Text(const char* key, DaxString* out) const { return m_url.get_url_parameter(key, out) == DAX_OK; }

 private:
  // Must stay declared before m_error: members are initialised in declaration order, and m_error
  // is set from the result of assigning to m_url.
  DaxString m_url;
  VelmoraError m_error;
};

// An absent value adds no entry and still counts as success, so optional fields can be chained
// without a check at each call. Values are narrowed to 32 bits; 64-bit identifiers go through
// Iap2PlaybackId instead.
template <class T>
VelmoraError Iap2PlaybackNumber(IDaxPool* pool, const char* key, const VelmoraIAPOptional<T>& value) {
  return value.Present ? pool->AddUint32(key, 0, static_cast<uint32_t>(value.Value)) : DAX_OK;
}
VelmoraError Iap2PlaybackId(IDaxPool* pool, const char* key, const VelmoraIAPOptionalU64& value) {
  return value.Present ? pool->AddUint64(key, 0, value.Value) : DAX_OK;
}
// Text needs both the Present mark and a non-null pointer; failing either, the entry is left out
// and the result is DAX_OK.
VelmoraError Iap2PlaybackText(IDaxPool* pool, const char* key, const VelmoraIAPOptionalString& value) {
  return value.Present && value.Value ? pool->AddString(key, 0, value.Value) : DAX_OK;
}

}  // namespace

// Marks a type code with the transport in use by OR-ing bits into it. The track code 0x34A00521
// becomes 0x34A40521 for protocol 1, 0x34A60521 for 2 and 0x34A50521 for 3; another protocol
// leaves it unchanged.
uint32_t DaxIAP2Device::GetVfsType(uint32_t code) {
  switch (m_engine.TransportProtocol()) {
    case 1:
      return code | 0x40000;
    case 2:
      return code | 0x60000;
    case 3:
      return code | 0x50000;
    default:
      return code;
  }
}

// The answer depends on the transport alone, so the URL argument is ignored.
VelmoraError DaxIAP2Device::GetContainerInfo(const char*, int32_t* container) {
  if (!container) return DAXERR_INVALID_ARG;
  *container = static_cast<int32_t>(GetVfsType(kIap2PlaybackContainerType));
  return DAX_OK;
}

// Sends a press followed by a release of the same key. If the press fails, no release is sent and
// that error is returned.
VelmoraError DaxIAP2Device::TapPlaybackKey(uint32_t key) {
  // The HID key events answer 13 while the device has no HID object.
  VelmoraError err = KeyUserEvent(kIap2PlaybackKeyPress, key, 0);
  if (err) return err;
  return KeyUserEvent(kIap2PlaybackKeyRelease, key, 0);
}

// Splits on ctype: without one the URL names a single track or whatever plays now, with one it
// names a collection. Both ways need lib. Select ends here too, after rewriting its URL; the
// response factory is not used.
VelmoraError DaxIAP2Device::Play(const char* url, DaxIAPResponseFactory*) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Play(%s)", self, url ? url : "(null)");
  Iap2PlaybackUrl u(url);
  if (u.error()) return u.error();
  DaxString lib;
  const bool has_lib = u.Text("lib", &lib);
  const int32_t ctype = u.Int("ctype", -1);
  const uint64_t uid = u.U64("uid");
  // Int gives -1 when ctype is absent, so a negative value means that no collection is named.
  if (ctype < 0) {
    uint64_t id = 0;
    uint32_t kind = kIap2PlaybackKindCurrent;
    // The uid is preferred over the pid when both are given. With neither, id stays 0 and the kind
    // stays current unless a flag below changes it.
    if (u.Has("uid")) {
      id = uid;
      kind = kIap2PlaybackKindItem;
    } else if (u.Has("pid")) {
      id = u.U64("pid");
      kind = kIap2PlaybackKindItem;
    }
    // The flags replace the kind but leave the id alone. The first match wins: radio=1 together
    // with genius=1 plays as radio.
    if (u.Flag("radio")) kind = kIap2PlaybackKindRadio;
    else if (u.Flag("audiobook")) kind = kIap2PlaybackKindAudiobook;
    else if (u.Flag("genius")) kind = kIap2PlaybackKindGenius;
    // A flag alone already moves the kind away from current, so the key is tapped only for a URL
    // with no uid, no pid and no flag set. The engine call below still follows the tap.
    if (kind == kIap2PlaybackKindCurrent) {
      // Whatever plays now: the play key starts it.
      VelmoraError err = TapPlaybackKey(kIap2PlaybackKeyPlay);
      if (err) return err;
    }
    if (!has_lib) {
      DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Play: MediaLibraryID is missing in the provided URL: %e", self, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    return m_engine.PlayTrack(id, kind, lib.c_str(), 0, 0, 0);
  }
  if (!has_lib) {
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->Play: MediaLibraryID is missing in the provided URL: %e", self, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Handled before the cid check because all songs is a property of the library and has no
  // collection id.
  if (ctype == kIap2PlaybackTypeAllSongs) {
    if (IsPlayAllSongsCapable(lib.c_str())) return m_engine.PlayMediaLibrarySpecial(lib.c_str(), 1, 0);
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_DEBUG,
           "[0x%p]->Play: MediaLibrary does not support PlayMediaLibrarySpecial: %e", self,
           kIap2PlaybackResolveElsewhere);
    return kIap2PlaybackResolveElsewhere;
  }
  // An absent cid and a cid of 0 both read as 0 here, and both are refused.
  const uint64_t cid = u.U64("cid");
  if (cid == 0) return DAXERR_INVALID_ARG;
  // A uid inside a collection URL plays that item by itself; the collection id, cindex and
  // select_uid are not passed on.
  if (uid) return m_engine.PlayTrack(uid, kIap2PlaybackKindItem, lib.c_str(), 0, 0, 0);
  // cindex counts from 0 and select_uid names the start item. Select writes both into the URL
  // before it calls Play.
  return m_engine.PlayTrack(cid, kIap2PlaybackKindCollection, lib.c_str(), static_cast<uint8_t>(ctype), u.Uint("cindex", 0),
                            u.U64("select_uid"));
}

// Turns a browser choice into an engine call. selection->index counts from 1 and 0 means the URL
// itself is chosen. What the device can play goes to the engine, directly or through Play;
// kIap2PlaybackResolveElsewhere hands the choice back to the caller, and other codes are errors.
VelmoraError DaxIAP2Device::Select(const char* url, const VelmoraTrackSelection* selection) {
  void* self = static_cast<void*>(this);
  if (!selection) return DAXERR_INVALID_ARG;
  DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->Select(%s, %u)", self, url ? url : "(null)",
         selection->index);
  Iap2PlaybackUrl u(url);
  if (u.error()) return u.error();
  // The default of -1 keeps a missing pid apart from pid=0, which stands for the now-playing queue
  // below.
  const int32_t pid = u.Int("pid", -1);
  const int32_t ctype = u.Int("ctype", -1);
  const bool range = (selection->flags & 1) != 0;
  const uint64_t start = selection->start_item_uid;
  // The start item rides along in the URL that Play reads.
  auto with_start = [&]() -> VelmoraError {
    // A start id of 0 means none was asked for, and the URL is left as it is.
    if (!start) return DAX_OK;
    // The largest 64-bit number has 20 digits, so 24 bytes hold it with its terminator.
    char text[24];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(start));
    return u.url().append_url_parameter("select_uid", text);
  };
  auto fallback = [&]() -> VelmoraError {
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->Select: Cannot handle URL, passing on to PlaylistSelector",
           self);
    return kIap2PlaybackResolveElsewhere;
  };

  if (selection->index && pid == 0) {
    // An entry of the now-playing queue.
    if (range) {
      DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Select: Range is not supported for NowPlaying playlist selections: %e", self,
             DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    // The engine's queue index counts from 0: entry 3 of the listing is sent as 2. The first pair
    // of arguments, the position, is marked as not set.
    return m_engine.SetNowPlayingInformation(0, false, static_cast<int32_t>(selection->index - 1), true);
  }
  if (selection->index) {
    DaxString lib;
    // No ctype means the library's root listing. Its entries are categories, and only the
    // all-songs entry can be played directly.
    if (ctype == -1) {
      if (selection->index != kIap2PlaybackAllSongsEntry) {
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->Select: Index is not supported for base container: %e", self, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      u.Text("lib", &lib);
      if (range) {
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->Select: Range is not supported for selecting all tracks: %e", self, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      // Started from the root there is no start item to honour, so 0 is passed; the all-songs
      // listing below passes its start id.
      if (IsPlayAllSongsCapable(lib.c_str())) return m_engine.PlayMediaLibrarySpecial(lib.c_str(), 1, 0);
      DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Select: MediaLibrary does not support PlayMediaLibrarySpecial: %e", self, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    // An entry inside the all-songs listing: the library is played as a whole, and start tells the
    // engine which track to begin with.
    if (ctype == kIap2PlaybackTypeAllSongs) {
      u.Text("lib", &lib);
      if (range) {
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->Select: Range is not supported for selecting all tracks: %e", self, DAXERR_INVALID_ARG);
        return DAXERR_INVALID_ARG;
      }
      if (IsPlayAllSongsCapable(lib.c_str())) return m_engine.PlayMediaLibrarySpecial(lib.c_str(), 1, start);
      DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_TRACE,
             "[0x%p]->Select: MediaLibrary does not support PlayMediaLibrarySpecial/AllSongs feature, resending via "
             "PlaylistSelector: %e",
             self, kIap2PlaybackResolveElsewhere);
      return kIap2PlaybackResolveElsewhere;
    }
    // All songs, 6, has been dealt with above, so types 7 to 11 are handed back to the caller and
    // anything higher is invalid.
    if (ctype > 11) return DAXERR_INVALID_ARG;
    if (ctype > 5) return fallback();
    // A non-zero cid names the listed collection itself, so the entry becomes a position in it:
    // index 5 is stored as cindex=4, which Play reads back and passes to the engine.
    if (u.U64("cid")) {
      VelmoraError err = u.url().set_url_parameter_uint("cindex", selection->index - 1);
      if (err) {
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: Error setting cindex parameter: %e",
               self, err);
        return err;
      }
      if (range) {
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->Select: Range is not supported for selecting collections", self);
        return DAXERR_INVALID_ARG;
      }
      if ((err = with_start())) return err;
      return Play(u.url().c_str(), nullptr);
    }
    // A track listing reached through one other collection: that
    // collection's id becomes the one played.
    const char* const kKeys[4] = {"artistCID", "albumartistCID", "composerCID", "genreCID"};
    // ids, present and kKeys share one index, and which below is an index into the same arrays.
    // Keep their order in step when adding a key.
    DaxString ids[4];
    bool present[4];
    int count = 0;
    // All four keys are read, since the count must be known before choosing. No id gives nothing
    // to play, and two, such as artistCID with genreCID, leave it open which is meant; both cases
    // go back to the caller.
    for (int i = 0; i < 4; ++i) count += (present[i] = u.Text(kKeys[i], &ids[i])) ? 1 : 0;
    if (count != 1) return fallback();
    int which = -1;
    int32_t new_ctype = ctype;
    // The id has to fit the listing's type: with ctype=4 and genreCID=77, which becomes 3 and Play
    // is asked for collection 77 of type 4. The one mixed case is an artist listing with an album
    // artist's id, where the type changes from 1 to 3.
    if (ctype == kIap2PlaybackTypeArtist && present[0]) which = 0;
    else if (ctype == kIap2PlaybackTypeArtist && present[1]) {
      which = 1;
      new_ctype = kIap2PlaybackTypeAlbumArtist;
    } else if (ctype == kIap2PlaybackTypeAlbumArtist && present[1]) which = 1;
    else if (ctype == kIap2PlaybackTypeGenre && present[3]) which = 3;
    else if (ctype == kIap2PlaybackTypeComposer && present[2]) which = 2;
    // Another type, or the id that type needs is not the one given.
    if (which < 0) return fallback();
    // Play cannot play a part of the collection: a range is refused here
    // as it is for a collection named by its own id.
    if (range) {
      DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Select: Range is not supported for selecting collections", self);
      return DAXERR_INVALID_ARG;
    }
    // These edits run as a chain in which the first failure skips the rest, so Play never sees a
    // half-rewritten URL.
    VelmoraError err = with_start();
    if (!err) err = u.url().set_url_parameter("cid", ids[which].c_str());
    // The type must change together with the id, because Play passes the two to the engine as a
    // pair.
    if (!err && new_ctype != ctype) err = u.url().set_url_parameter_int("ctype", new_ctype);
    if (err) return err;
    return Play(u.url().c_str(), nullptr);
  }
  // No entry: the URL itself is the selection.
  if (pid != 1 || ctype == -1) {
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: Invalid url parameters pid=%d ctype=%d: %e",
           self, pid, ctype, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (selection->mmid) {
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR, "Select(): MMID is not supported: %e", DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Types above 6 cannot be played here: with a cid the caller can resolve them another way,
  // without one the URL is invalid. Types up to 6 go on to Play.
  if (ctype > kIap2PlaybackTypeAllSongs) return u.U64("cid") ? kIap2PlaybackResolveElsewhere : DAXERR_INVALID_ARG;
  if (range) {
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Select: Range is not supported for device selections",
           self);
    return DAXERR_INVALID_ARG;
  }
  return Play(u.url().c_str(), nullptr);
}

// Finds the first library of type 0 that has an identifier, or gives null. The caller must hold
// m_library_mutex for the call and for as long as it uses the returned text, which belongs to the
// table.
const char* DaxIAP2Device::LocalLibraryLocked() {
  for (uint32_t i = 0; i < m_libraries.length(); ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    if (info && info->Type.Value == 0 && info->UniqueIdentifier.Value) return info->UniqueIdentifier.Value;
  }
  return nullptr;
}

VelmoraError DaxIAP2Device::ResumeDefaultPlayback() {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ResumeDefaultPlayback()", self);
  // A non-zero status means the mutex cannot be used, so the method leaves before locking it.
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  const char* local = LocalLibraryLocked();
  VelmoraError err;
  if (local) {
    // The text lives in the table, which the held mutex keeps.
    err = m_engine.PlayMediaLibraryCurrentSelection(local);
  } else {
    err = DAXERR_NOT_AVAILABLE;
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->ResumeDefaultPlayback: No valid media library found: %e",
           self, err);
  }
  // Both outcomes meet here, so the mutex is released once whether or not a library was found.
  pthread_mutex_unlock(&m_library_mutex);
  return err;
}

// SetNowPlayingInformation takes two values, each followed by a flag that says whether it counts.
// Here only the position does. It is cast to a signed 32-bit number, so it must not exceed
// 2147483647 ms.
VelmoraError DaxIAP2Device::Seek(uint32_t position_ms) {
  DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Seek(%u)", static_cast<void*>(this), position_ms);
  return m_engine.SetNowPlayingInformation(static_cast<int32_t>(position_ms), true, 0, false);
}

// The counterpart of Seek: only the queue index is marked as set. It counts from 0 and is passed
// unchanged, unlike the 1-based index Select receives.
VelmoraError DaxIAP2Device::PlayNowPlayingIndex(uint32_t index) {
  DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->PlayNowPlayingIndex(%u)", static_cast<void*>(this),
         index);
  return m_engine.SetNowPlayingInformation(0, false, static_cast<int32_t>(index), true);
}

// ---- track information ----

VelmoraError DaxIAP2Device::WriteMediaItemPool(const VelmoraIAPMediaItem& item, bool library_item, IDaxPool* pool) {
  // Each step runs only while err is clear, so the first failure ends the writing and is returned.
  // Entries added before it stay in the pool.
  VelmoraError err = DAX_OK;
  // Flags are written only for items that came from the library, and only when non-zero; queue
  // items go without them.
  if (library_item && item.Flags()) err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, item.Flags());
  if (!err) err = Iap2PlaybackId(pool, DAXMETANAME_VFS_IAP_UID, item.PersistentIdentifier);
  if (!err) err = Iap2PlaybackText(pool, DAXMETANAME_TITLE, item.Title);
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_RATING, item.Rating);
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_DURATION, item.PlaybackDurationInMilliseconds);
  if (!err) err = Iap2PlaybackId(pool, DAXMETANAME_VFS_IAP2_ALBUM_PID, item.AlbumPersistentIdentifier);
  if (!err) err = Iap2PlaybackText(pool, DAXMETANAME_ALBUM_TITLE, item.AlbumTitle);
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_TRACK_NUMBER, item.AlbumTrackNumber);
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_TRACK_TOTAL, item.AlbumTrackCount);
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_DISC_NUMBER, item.AlbumDiscNumber);
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_DISC_TOTAL, item.AlbumDiscCount);
  if (!err) err = Iap2PlaybackId(pool, DAXMETANAME_VFS_IAP2_ARTIST_PID, item.ArtistPersistentIdentifier);
  if (!err) err = Iap2PlaybackText(pool, DAXMETANAME_ARTIST, item.Artist);
  if (!err) err = Iap2PlaybackId(pool, DAXMETANAME_VFS_IAP2_ALBUMARTIST_PID, item.AlbumArtistPersistentIdentifier);
  if (!err) err = Iap2PlaybackText(pool, DAXMETANAME_ALBUM_ARTIST, item.AlbumArtist);
  if (!err) err = Iap2PlaybackId(pool, DAXMETANAME_VFS_IAP2_GENRE_PID, item.GenrePersistentIdentifier);
  if (!err) err = Iap2PlaybackText(pool, DAXMETANAME_GENRE, item.Genre);
  if (!err) err = Iap2PlaybackId(pool, DAXMETANAME_VFS_IAP2_COMPOSER_PID, item.ComposerPersistentIdentifier);
  if (!err) err = Iap2PlaybackText(pool, DAXMETANAME_COMPOSER, item.Composer);
  const VelmoraIAPArtwork& art = item.Artwork;
  // AddData is given a 32-bit length, so artwork above 0xFFFFFFFF bytes is left out rather than
  // cut short. Missing or oversized artwork is not an error.
  if (!err && art.Bytes && art.ByteCount && art.ByteCount <= 0xFFFFFFFFu)
    err = pool->AddData(DAXMETANAME_IMAGE, 0, art.Bytes, static_cast<uint32_t>(art.ByteCount));
  if (!err) err = Iap2PlaybackNumber(pool, DAXMETANAME_VFS_IAP2_CHAPTERCOUNT, item.ChapterCount);
  return err;
}

// Looks the track up in the library and writes what it finds. pool may be null: the lookup still
// runs and its errors are returned, but nothing is written.
VelmoraError DaxIAP2Device::WriteLibraryTrackInfo(uint64_t uid, IDaxPool* pool) {
  DaxIAP2MediaItemList list;
  VelmoraError err = GetMediaItem(uid, &list);
  // No client, or one that cannot look items up: nothing to add.
  if (err == DAXERR_NOT_CONNECTED || err == kIap2PlaybackNoItemLookUps) return DAX_OK;
  // A track the library does not know is still a success; the pool gets a flag saying so, which
  // readers can tell from a lookup that was not possible.
  if (err == DAXERR_NOT_FOUND) return pool ? pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, kTrackUnknownToLibrary) : DAX_OK;
  if (err) return err;
  // The lookup reported success yet left no item in the list, which is reported as a lack of
  // memory. The check also guards the access to element 0 below.
  if (!list.Items().length()) return DAXERR_OUT_OF_MEMORY;
  return pool ? WriteMediaItemPool(list.Items()[0], true, pool) : DAX_OK;
}

// Fills the track description from the URL first, then the pool from one of three sources: the
// current track's own pool, the library, or the now-playing queue when pid is 0. Both out and pool
// may be null, except that a queue track needs a pool.
VelmoraError DaxIAP2Device::GetTrackInfo(const char* url, DaxIAPTrackInfo* out, IDaxPool* pool) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_INFO, "[0x%p]->GetTrackInfo(%s)", self, url ? url : "(null)");
  DaxIAPTrackInfo local;
  // With no out the fields go to a local, so the code below can write them without checking.
  DaxIAPTrackInfo& info = out ? *out : local;
  Iap2PlaybackUrl u(url);
  if (u.error()) return u.error();
  DaxString pid, uid_text;
  const bool has_pid = u.Text("pid", &pid);
  const bool has_uid = u.Text("uid", &uid_text);
  const uint64_t uid = u.U64("uid");
  info.track_id = 0;
  info.media_type = kIap2PlaybackKindCurrent;
  info.vfs_type = GetVfsType(kIap2PlaybackTrackType);
  info.duration_ms = 0;
  // The uid's presence decides, not its value. A pid alone marks the track as an item but leaves
  // track_id at 0.
  if (has_uid) {
    info.track_id = uid;
    info.media_type = kIap2PlaybackKindItem;
  } else if (has_pid) {
    info.media_type = kIap2PlaybackKindItem;
  }
  // A flag overrides the kind set above, and genius is tested first. A kind other than current
  // also keeps the request away from the current-track branch.
  if (u.Flag("genius")) info.media_type = kIap2PlaybackKindGenius;
  else if (u.Flag("radio")) info.media_type = kIap2PlaybackKindRadio;
  else if (u.Flag("audiobook")) info.media_type = kIap2PlaybackKindAudiobook;
  // Checked after the fields are filled, so a caller that gets this error still has the id, kind
  // and type taken from the URL.
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;

  if (info.media_type == kIap2PlaybackKindCurrent) {
    pthread_mutex_lock(&m_state_mutex);
    VelmoraError err = DAX_OK;
    // No pool means no current track is known: the result is success with a duration of 0 and
    // nothing merged.
    if (m_track_pool) {
      if (pool) err = pool->Merge(m_track_pool);
      if (err) {
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->GetTrackInfo: Error creating NowPlaying track metapool: %e", self, err);
      } else {
        // Only this branch fills in duration_ms; library and queue tracks carry their duration in
        // the pool instead.
        uint32_t duration = 0;
        if (m_track_pool->GetUint32(DAXMETANAME_DURATION, 0, 0, &duration) == DAX_OK) info.duration_ms = duration;
      }
    }
    pthread_mutex_unlock(&m_state_mutex);
    return err;
  }
  // The pid is compared as text, so exactly "0" selects the queue. Any other pid, or none, means a
  // library track, which is looked up by uid alone.
  if (!has_pid || pid.cmp("0") != 0) {
    // A library track.
    if (!has_uid) return DAX_OK;
    return WriteLibraryTrackInfo(uid, pool);
  }

  // A track of the now-playing queue, 1-based.
  const uint32_t idx = u.Uint("idx", 0xFFFFFFFFu);
  pthread_mutex_lock(&m_state_mutex);
  // The queue is held either as full items or as bare identifiers, and full items are preferred.
  // The same test below picks the array, so count is always that array's length.
  const uint32_t count = m_queue_items.length() ? m_queue_items.length() : m_queue_uids.length();
  VelmoraError err = DAX_OK;
  // Refuses 0, a missing idx (read as 0xFFFFFFFF) and anything past the end; an empty queue
  // refuses every index. This keeps idx - 1 in range below: with 3 entries, idx=3 reads element 2.
  if (idx == 0 || idx == 0xFFFFFFFFu || idx > count) {
    err = DAXERR_INVALID_ARG;
    DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->GetTrackInfo: Invalid NowPlaying index %u received: %e",
           self, idx, err);
  } else if (!pool) {
    err = DAXERR_INVALID_ARG;
  } else {
    // All ones stands for an item without an identifier, so that the comparison below does not
    // report it as a mismatch.
    uint64_t queued_uid = 0xFFFFFFFFFFFFFFFFull;
    if (m_queue_items.length()) {
      const VelmoraIAPMediaItem& item = m_queue_items[idx - 1];
      if (item.PersistentIdentifier.Present) queued_uid = item.PersistentIdentifier.Value;
      err = WriteMediaItemPool(item, false, pool);
    } else {
      // A queue of identifiers only.
      queued_uid = m_queue_uids[idx - 1];
      err = pool->AddUint64(DAXMETANAME_VFS_IAP_UID, 0, queued_uid);
    }
    if (err) {
      DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->GetTrackInfo: Error creating metapool from NowPlaying item: %e", self, err);
    } else if (has_uid) {
      // A mismatch is only logged, and the uid from the URL is the one looked up. The result of
      // that lookup is not passed on, so the queue's own data still counts as success when the
      // library cannot help.
      if (queued_uid != uid && queued_uid != 0xFFFFFFFFFFFFFFFFull)
        DAXLOG(s_iap2_playback_log, DaxLogEx::LEVEL_TRACE,
               "[0x%p]->GetTrackInfo from NowPlaying queue: Requested (%s) and actual (%llu) track UIDs do not match.",
               self, uid_text.c_str(), static_cast<unsigned long long>(queued_uid));
      // The library knows more of the item than the queue carries; the
      // client is asked with the state mutex held, as the queue may change.
      WriteLibraryTrackInfo(uid, pool);
    }
  }
  // Every queue outcome, refused indexes included, comes through here, so the state mutex is
  // released exactly once.
  pthread_mutex_unlock(&m_state_mutex);
  return err;
}
