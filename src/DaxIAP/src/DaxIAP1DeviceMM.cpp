// The iAP1 device's multimedia passes: numbered listings ("mmpass" 1 to 8)
// of counts, tracks, playlists, videos and one track's details and
// thumbnail, each a fixed run of database commands waited for one by one;
// and the indexing cache that gives the podcast episodes and audiobooks of
// track lists the indices that select them.
//
// The listing's positions: a value at position p with sub-position s is
// stored at index p + s (the pool keeps one index per key).

#include <new>
#include <stdio.h>
#include <string.h>

#include "DaxAtomic.h"
#include "DaxIAP1Device.h"
#include "DaxMetaNames.h"

namespace {

// Fills a pool with numbered listings read from an iAP1 device, sending one engine command at a
// time and blocking until its answer arrives. Passes 1 to 6 depend on the device's current
// database selection, so they run under m_browse_mutex and clear m_selection when they move that
// selection; passes 7 and 8 address a track by UID and return before the lock. The indexing cache
// holds episode and audiobook names under sorted numeric keys. FixIAP1Indices builds it on first
// need, finds flagged pool entries by name and writes the matching indices into the pool. Create
// has to succeed before the cache can be used, and Delete ends that use.
const DaxLogEx::Description kIAP1MMLogDescription = {"Velmora/iAP/iAP1/device", "DaxIAP1Device", 0};
const DaxLogEx::Logger s_iap1_mm_log(kIAP1MMLogDescription);

// Stands for a missing URL number. A URL that spells out 4294967295 is treated the same way, as if
// the parameter were not there.
constexpr uint32_t kIAP1MMAbsent = 0xFFFFFFFFu;
// Sent as the record number to leave a selected podcast or playlist again. It has the same value
// as kIAP1MMAbsent, so passes 3 and 5 must refuse that value before they select a record taken
// from the URL.
constexpr uint32_t kIAP1MMUp = 0xFFFFFFFFu;
constexpr uint8_t kIAP1MMPlaylists = 1;
constexpr uint8_t kIAP1MMTracks = 5;
constexpr uint8_t kIAP1MMAudiobooks = 7;
constexpr uint8_t kIAP1MMPodcasts = 8;
constexpr uint32_t kIAP1MMTrackMask = 0x83;     // capabilities, title, UID
constexpr uint32_t kIAP1MMPlaylistMask = 0x82;  // title, UID
constexpr uint32_t kIAP1MMDetailsMask = 0x021EF77D;
// This bit and the next are tested in an entry's VFS_IAP_FLAGS by FixIAP1Indices to decide which
// of the two name lists to search.
constexpr uint32_t kIAP1MMPodcastFlag = 0x8;
constexpr uint32_t kIAP1MMAudiobookFlag = 0x2;

// Starts one command through send and blocks for its result. The same wait object is used again
// for the next command, so calls that share it must run one after another. Blocking here is also
// what lets the callers hand the engine pointers to their own locals.
template <typename Send>
VelmoraError IAP1MMRun(const DaxSharedRef<DaxIAPCommandResponse>& wait, Send send) {
  DaxSharedRef<DaxIAPResponse> done(wait);
  send(done);
  return wait->WaitResult();
}

/// A decimal 64-bit URL parameter (0 when absent or not a number).
uint64_t IAP1MMUid(const DaxString& url) {
  DaxString text;
  if (url.get_url_parameter("uid", &text) != DAX_OK || text.empty()) return 0;
  uint64_t value = 0;
  for (const char* c = text.c_str(); *c; ++c) {
    // One character that is not a digit voids the whole text: "12a", "-5" and " 7" give 0, not a
    // partial number.
    if (*c < '0' || *c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(*c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, a digit of 5
    // passes and gives the largest 64-bit number, while a 6 lowers the limit to
    // 1844674407370955160 and the result is 0.
    if (value > (0xFFFFFFFFFFFFFFFFull - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

uint32_t IAP1MMParameter(const DaxString& url, const char* name, uint32_t absent) {
  uint32_t value = absent;
  // Returns absent itself on failure, not value, so the result does not depend on what a failed
  // parse left in value.
  if (url.get_url_parameter_uint(name, &value) != DAX_OK) return absent;
  return value;
}

void IAP1MMText(IDaxPool* pool, const char* key, uint32_t index, const DaxString& text) {
  pool->AddString(key, index, text.c_str());
}

}  // namespace

// ---- the passes ----

VelmoraError DaxIAP1Device::BrowseMMTracks(const DaxString& url, uint32_t pass, IDaxPool* pool,
                                           DaxIAPResponseFactory* factory) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BrowseMMTracks(%s, %u)", self, url.c_str(), pass);
  if (pass < 1 || pass > 8) return DAXERR_INVALID_ARG;
  // One response object serves all commands of the pass; the lambdas below capture it by
  // reference.
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) return err;
  // The URL counts tracks from 1 and the engine request from 0: index=11 gives first 10. A missing
  // index and index=0 both start at the first track.
  uint32_t index = IAP1MMParameter(url, "index", 0);
  uint32_t first = index ? index - 1 : 0;
  // Without a count, 0xFFFFFFFF goes to the engine as it is, and pass 5 also reports it back in
  // the pool.
  uint32_t count = IAP1MMParameter(url, "count", kIAP1MMAbsent);
  uint64_t options = m_engine.GetLingoOptions(4);
  // Counts the records of a category within the current selection. The result is zeroed first, so
  // a failed command cannot leave an old number behind.
  auto number = [&](uint8_t category, uint32_t* n) {
    *n = 0;
    return IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) { m_engine.GetNumberDBRecords(category, n, d); });
  };
  // Narrows the device's selection to one record, which later counts and track requests then apply
  // to. Passing kIAP1MMUp undoes the step.
  auto select = [&](uint8_t category, uint64_t record) {
    return IAP1MMRun(wait,
                     [&](const DaxSharedRef<DaxIAPResponse>& d) { m_engine.SelectDBRecord(category, 1, record, d); });
  };
  // Forgets the remembered selection before the command is sent, so m_selection does not go on
  // describing a state the device may have left, even when the command fails.
  auto reset = [&]() {
    m_selection.clear();
    return IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) { m_engine.ResetDBSelection(d); });
  };
  // Switches between the device's hierarchies: 2 is the video one, and 1 leads back from it.
  auto hierarchy = [&](uint8_t which) {
    return IAP1MMRun(wait,
                     [&](const DaxSharedRef<DaxIAPResponse>& d) { m_engine.ResetDBSelectionHierarchy(which, 0, 0, d); });
  };
  // The tracks of the selection, decoded into a pool of their own and
  // merged into the listing.
  auto tracks = [&](uint32_t mask) -> VelmoraError {
    IDaxPool* part = nullptr;
    if (DaxCreatePool(&part) != DAX_OK || !part) return DAXERR_OUT_OF_MEMORY;
    // The engine gets the address of this local, which is valid because IAP1MMRun blocks until the
    // result is in.
    IAP1TrackInfosRequest request = {pass, mask, first, count, part};
    VelmoraError result =
        IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) { m_engine.GetDBTrackInfos(&request, d); });
    // Merging only after success keeps tracks of a failed request out of the listing; the private
    // pool is released on both paths.
    if (!result) result = pool->Merge(part);
    part->Release();
    return result;
  };

  // Looks the track up by its UID, so the device's selection plays no part and m_browse_mutex is
  // not taken. A missing or malformed uid is sent as 0.
  if (pass == 7) {
    DaxArray<IAP1TrackInfo> record;
    // The one slot must exist before the request, since record[0] is read right after it.
    if (record.resize(1)) return DAXERR_OUT_OF_MEMORY;
    uint64_t uid = IAP1MMUid(url);
    err = IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) {
      m_engine.GetUIDTrackInfo(uid, kIAP1MMDetailsMask, &record, d);
    });
    if (err) return err;
    const IAP1TrackInfo& t = record[0];
    // Added only when the capability bit is set; a reader has to take a missing entry as no.
    if (t.capabilities & 0x4) pool->AddUint32(DAXMETANAME_THUMB_SUPPORTED, 1, 1);
    IAP1MMText(pool, DAXMETANAME_ARTIST, 1, t.artist);
    IAP1MMText(pool, DAXMETANAME_ALBUM, 1, t.album);
    IAP1MMText(pool, DAXMETANAME_GENRE, 1, t.genre);
    IAP1MMText(pool, DAXMETANAME_COMPOSER, 1, t.composer);
    pool->AddUint32(DAXMETANAME_DURATION, 1, t.duration);
    // Chapter titles follow the p + s rule with p = 1: three chapters land at indices 2, 3 and 4.
    // Index 1 of this key is not written here.
    for (uint32_t j = 1; j <= t.chapters.length(); ++j) IAP1MMText(pool, DAXMETANAME_TITLE, 1 + j, t.chapters[j - 1].name);
    IAP1MMText(pool, DAXMETANAME_DESCRIPTION, 1, t.description);
    pool->AddUint32(DAXMETANAME_TRACK_NUMBER, 1, t.track_number);
    pool->AddUint32(DAXMETANAME_DISC_NUMBER, 1, t.disc_number);
    pool->AddUint32(DAXMETANAME_PLAY_COUNT, 1, t.play_count);
    pool->AddUint32(DAXMETANAME_YEAR, 1, t.year);
    pool->AddUint32(DAXMETANAME_RATING, 1, t.rating);
    pool->AddUint32(DAXMETANAME_BITRATE, 1, t.data_rate);
    // The track's title is used only to work out the flags; the title itself is not added to the
    // pool.
    pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 1, ComputeTrackFlags(t.capabilities, t.title.c_str()));
    return DAX_OK;
  }
  // Without option bit 0x80 the pass succeeds and adds nothing.
  if (pass == 8) {
    if (options & 0x80) {
      DaxArray<uint8_t> image(1);
      // A failed transfer does not fail the pass: the thumbnail is left out, while the type entry
      // below is still added.
      if (m_artwork_transfer.GetArtworkUIDSync(&m_engine, IAP1MMUid(url), &image, factory) == DAX_OK)
        pool->AddData(DAXMETANAME_THUMB, 1, image.data(), image.length(), DAX_POOL_BINARY);
      pool->AddUint32(DAXMETANAME_VFS_TYPE, 1, 0);
    }
    return DAX_OK;
  }

  // The device has a single selection, so a whole run of select, count and list commands must not
  // mix with another thread's. From here to the unlock the cases leave by break, not by return; a
  // return would keep the mutex locked.
  pthread_mutex_lock(&m_browse_mutex);
  switch (pass) {
    case 1: {
      // The database engine serves the passes where a front end may index
      // it: track titles and none of the products that must not be.
      bool usable = MayBeIndexed() != 0;
      // Written even when the answer is no. In that case it is the only value of the pass, which
      // still returns DAX_OK and sends the device no database command.
      err = pool->AddUint32("SupportsDBEngine", 0, usable ? 1 : 0);
      if (err || !usable) break;
      bool video = HasDBHierarchies();
      err = pool->AddUint32("SupportsVideoBrowsing", 0, video ? 1 : 0);
      uint32_t n = 0;
      if (!err) err = reset();
      if (!err) err = number(kIAP1MMTracks, &n);
      // VFS_TOTAL is used as three slots: index 0 for all tracks, 1 for the number of podcasts and
      // 2 for videos. Slots 1 and 2 are missing when their step does not apply.
      if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, n);
      if (err) break;
      DaxString text;
      m_engine.GetiPodSoftwareVersionString(&text);
      // The zeros matter: sscanf leaves the numbers it cannot read untouched, so "8.1" gets
      // revision 0 and an unreadable text counts as 0.0.0.
      unsigned major = 0, minor = 0, revision = 0;
      sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &revision);
      // Folds the version into one number: "8.0" gives 800 and counts podcasts, "7.1.2" gives 712
      // and skips them.
      if (major * 100 + minor * 10 + revision >= 800) {
        uint32_t podcasts = 0;
        err = reset();
        if (!err) err = number(kIAP1MMPodcasts, &podcasts);
        if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TOTAL, 1, podcasts);
        // Enters each podcast, counts its episodes and leaves it again. Podcast 0 is stored at
        // index 1, podcast 1 at index 2 and so on.
        for (uint32_t i = 0; !err && i < podcasts; ++i) {
          uint32_t episodes = 0;
          err = select(kIAP1MMPodcasts, i);
          if (!err) err = number(kIAP1MMTracks, &episodes);
          if (!err) err = pool->AddUint32(DAXMETANAME_VFS_INDEX, 1 + i, episodes);
          // Without this step back the next select would start from inside this podcast.
          if (!err) err = select(kIAP1MMPodcasts, kIAP1MMUp);
        }
        if (err) break;
      }
      // Runs for old software versions too, since it depends only on the device having
      // hierarchies. The count needs the video hierarchy, so the device is switched there and
      // back.
      if (video) {
        uint32_t videos = 0;
        err = hierarchy(2);
        if (!err) err = number(kIAP1MMTracks, &videos);
        if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TOTAL, 2, videos);
        if (!err) err = hierarchy(1);
      }
      break;
    }
    case 2:
      err = reset();
      if (!err) err = tracks(kIAP1MMTrackMask);
      break;
    case 3: {
      err = reset();
      if (err) break;
      // Podcasts are numbered from 0 here, and a missing number is an invalid argument.
      uint32_t podcast = IAP1MMParameter(url, "podcast", kIAP1MMAbsent);
      uint32_t podcasts = 0;
      if (podcast == kIAP1MMAbsent) {
        err = DAXERR_INVALID_ARG;
        break;
      }
      err = number(kIAP1MMPodcasts, &podcasts);
      // Checked against a fresh count, so a number past the end is refused before it reaches the
      // device.
      if (!err && podcast >= podcasts) err = DAXERR_INVALID_ARG;
      if (!err) err = select(kIAP1MMPodcasts, podcast);
      if (!err) err = tracks(kIAP1MMTrackMask);
      break;
    }
    case 4: {
      uint32_t n = 0;
      err = number(kIAP1MMPlaylists, &n);
      if (err) break;
      // Handled apart because n - 1 below would wrap to 4294967295.
      if (n == 0) {
        DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_DEBUG, "BrowseMMTracks(): GetNumberDBRecords returned playlist_count=%u", n);
        pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, 0);
        pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, 0);
        break;
      }
      // Record 0 is left out of the listing. With n = 4 the count is 3, and records 1 to 3 are
      // asked for.
      pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, n - 1);
      DaxArray<DaxString> names;
      err = IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) {
        m_engine.RetrieveDBRecords(kIAP1MMPlaylists, 1, n - 1, &names, d);
      });
      if (err) break;
      // The loop below reads names[i - 1] for i up to n - 1, so a shorter list would be read past
      // its end.
      if (names.length() != n - 1) {
        DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_ERROR, "BrowseMMTracks(): RetrieveDBRecords returned invalid item count %u: %e",
               names.length(), DAXERR_INVALID_REQUEST);
        err = DAXERR_INVALID_REQUEST;
        break;
      }
      if (n < 2) {
        pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, 0);
        break;
      }
      // Adds up the playlists' lengths, so a track that is in two playlists counts twice.
      uint32_t sum = 0;
      for (uint32_t i = 1; !err && i < n; ++i) {
        uint32_t t = 0;
        m_selection.clear();
        err = select(kIAP1MMPlaylists, i);
        if (!err) err = number(kIAP1MMTracks, &t);
        if (err) break;
        // Added after the count has succeeded, so a name does not appear without its number of
        // tracks. The index is the playlist's record number on the device, which is what pass 5
        // expects as pindex.
        pool->AddString(DAXMETANAME_VFS_NAME, i, names[i - 1].c_str());
        pool->AddUint32(DAXMETANAME_VFS_COUNT, i, t);
        err = select(kIAP1MMPlaylists, kIAP1MMUp);
        sum += t;
      }
      if (!err) pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, sum);
      break;
    }
    case 5: {
      uint32_t playlist = IAP1MMParameter(url, "pindex", kIAP1MMAbsent);
      if (playlist == kIAP1MMAbsent) {
        DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_ERROR, "BrowseMMTracks(): pindex missing for playlist info: %e",
               DAXERR_INVALID_REQUEST);
        err = DAXERR_INVALID_REQUEST;
        break;
      }
      uint32_t unused = 0;
      uint32_t t = 0;
      err = reset();
      if (!err) err = number(kIAP1MMPlaylists, &unused);
      m_selection.clear();
      if (!err) err = select(kIAP1MMPlaylists, playlist);
      if (!err) err = number(kIAP1MMTracks, &t);
      if (!err) err = tracks(kIAP1MMPlaylistMask);
      if (err) break;
      // The start is given back counted from 1, as in the URL. VFS_COUNT repeats the requested
      // count, while VFS_TOTAL is the length of the whole playlist, whatever window was asked for.
      pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, first + 1);
      pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, count);
      pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, t);
      break;
    }
    case 6:
      err = hierarchy(2);
      m_selection.clear();
      if (!err) err = tracks(kIAP1MMTrackMask);
      // A failure before the way back leaves the device in the video
      // hierarchy; the remembered selection is gone either way.
      if (!err) err = hierarchy(1);
      if (!err) m_selection.clear();
      break;
    default:
      err = DAXERR_INVALID_ARG;
      break;
  }
  pthread_mutex_unlock(&m_browse_mutex);
  return err;
}

// ---- the indexing cache ----

DaxIAP1Device::IndexingCache::IndexingCache() : m_delete_count(0), m_mutex_status(-1), m_engine(nullptr), m_valid(0) {}

// Delete does the real work unless it has run before. It sets m_mutex_status to -1, and the check
// below then keeps the mutex from being destroyed twice.
DaxIAP1Device::IndexingCache::~IndexingCache() {
  Delete();
  m_episodes.clear();
  m_audiobooks.clear();
  if (m_mutex_status == 0) pthread_mutex_destroy(&m_mutex);
  m_mutex_status = -1;
}

VelmoraError DaxIAP1Device::IndexingCache::Create(DaxIAP1* engine) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_INFO, "[0x%p]->IndexingCache::Create() count = %d", self,
         DaxInterlockedRead(&m_delete_count));
  // Stays the result when the mutex already exists: a second Create without a Delete between them
  // is refused and leaves the cache as it was.
  VelmoraError err = DAXERR_NOT_AVAILABLE;
  if (m_mutex_status != 0) {
    m_mutex_status = pthread_mutex_init(&m_mutex, nullptr);
    err = m_mutex_status == 0 ? DAX_OK : DAXERR_OUT_OF_MEMORY;
  }
  if (err) {
    DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IndexingCache::Create: error creating threading resources: %e",
           self, err);
    return err;
  }
  // A device created again starts from a cache that describes nothing.
  DaxInterlockedExchange(&m_delete_count, 0);
  // The engine is borrowed: Delete only sets the pointer to null.
  m_engine = engine;
  m_valid = 0;
  m_episodes.clear();
  m_audiobooks.clear();
  DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_INFO, "[0x%p]->IndexingCache::Create() successful", self);
  return DAX_OK;
}

void DaxIAP1Device::IndexingCache::Delete() {
  void* self = static_cast<void*>(this);
  // The atomic add returns the old count, so of several callers just the one that sees 0 tears
  // down. Create sets the count back to 0.
  int32_t old = DaxInterlockedExchangeAdd(&m_delete_count, 1);
  DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_INFO, "[0x%p]->IndexingCache::Delete() count = %d", self, old);
  if (old != 0) {
    DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IndexingCache::Delete() redundant", self);
    return;
  }
  // Taking the mutex waits for a holder such as FixIAP1Indices to finish. It must be unlocked
  // again before it is destroyed.
  if (m_mutex_status == 0) {
    pthread_mutex_lock(&m_mutex);
    m_valid = 0;
    m_episodes.clear();
    m_audiobooks.clear();
    m_engine = nullptr;
    pthread_mutex_unlock(&m_mutex);
    pthread_mutex_destroy(&m_mutex);
  }
  m_mutex_status = -1;
  DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_INFO, "[0x%p]->IndexingCache::Delete() returns", self);
}

// Takes the cache mutex, so it must not be called by code that holds it; FixIAP1Indices reads
// m_valid directly instead.
bool DaxIAP1Device::IndexingCache::Valid() {
  if (m_mutex_status != 0) return false;
  pthread_mutex_lock(&m_mutex);
  bool valid = m_valid == 1;
  pthread_mutex_unlock(&m_mutex);
  return valid;
}

// Inserts name under key and keeps the array sorted with unique keys. The name is swapped in, not
// copied, so the caller's string holds something else afterwards. For a key already present,
// replace decides which name stays, and both outcomes return DAX_OK.
VelmoraError DaxIAP1Device::IndexingCache::Put(DaxArray<Entry>* map, int64_t key, DaxString* name, bool replace) {
  uint32_t low = 0;
  uint32_t high = map->length();
  // Finds the first entry whose key is not below key. With keys 0, 1, 5 and key 3, low goes from 0
  // to 2 and high from 3 to 2; the new entry goes to slot 2 and the 5 moves to slot 3.
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if ((*map)[mid].key < key)
      low = mid + 1;
    else
      high = mid;
  }
  if (low < map->length() && (*map)[low].key == key) {
    if (replace) (*map)[low].name.swap(*name);
    return DAX_OK;
  }
  uint32_t at = map->length();
  if (map->resize(at + 1)) return DAXERR_OUT_OF_MEMORY;
  // Keys mostly come in ascending order: usually nothing moves.
  for (; at > low; --at) {
    (*map)[at].key = (*map)[at - 1].key;
    (*map)[at].name.swap((*map)[at - 1].name);
  }
  (*map)[low].key = key;
  (*map)[low].name.swap(*name);
  return DAX_OK;
}

VelmoraError DaxIAP1Device::IndexingCache::ClearCache() {
  if (m_mutex_status != 0) return DAX_OK;
  pthread_mutex_lock(&m_mutex);
  if (m_valid) {
    DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IndexingCache::ClearCache()", static_cast<void*>(this));
    m_episodes.clear();
    m_audiobooks.clear();
    m_valid = 0;
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}

// Entered with the cache mutex held and then takes the browse mutex. This order must be kept: code
// holding the browse mutex must not ask for the cache mutex, or the two can block each other.
VelmoraError DaxIAP1Device::IndexingCache::CreateCache(const DaxString& url, pthread_mutex_t* browse_mutex,
                                                       DaxString* selection, DaxIAPResponseFactory* factory) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->IndexingCache::CreateCache(%s)", self, url.c_str());
  if (!m_engine) {
    DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IndexingCache::CreateCache: invalid iAP1 pointer: %e", self,
           DAXERR_NOT_AVAILABLE);
    return DAXERR_NOT_AVAILABLE;
  }
  pthread_mutex_lock(browse_mutex);
  // The walk changes the device's selection: folder browsing selects again.
  if (selection) selection->clear();
  VelmoraError err = BuildLocked(factory);
  pthread_mutex_unlock(browse_mutex);
  return err;
}

// Needs both mutexes held by the caller. It walks the podcasts and their episodes, then the
// audiobooks, and sets m_valid only after the last step, so an interrupted walk is not taken for a
// complete cache.
VelmoraError DaxIAP1Device::IndexingCache::BuildLocked(DaxIAPResponseFactory* factory) {
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) return err;
  DaxIAP1* engine = m_engine;
  auto number = [&](uint8_t category, uint32_t* n) {
    *n = 0;
    return IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) { engine->GetNumberDBRecords(category, n, d); });
  };
  auto names = [&](uint8_t category, uint32_t n, DaxArray<DaxString>* out) {
    return IAP1MMRun(wait,
                     [&](const DaxSharedRef<DaxIAPResponse>& d) { engine->RetrieveDBRecords(category, 0, n, out, d); });
  };
  auto select = [&](uint64_t record) {
    return IAP1MMRun(
        wait, [&](const DaxSharedRef<DaxIAPResponse>& d) { engine->SelectDBRecord(kIAP1MMPodcasts, 1, record, d); });
  };
  auto reset = [&]() {
    return IAP1MMRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& d) { engine->ResetDBSelection(d); });
  };
  uint32_t podcasts = 0;
  err = reset();
  if (!err) err = number(kIAP1MMPodcasts, &podcasts);
  for (uint32_t i = 0; !err && i < podcasts; ++i) {
    uint32_t episodes = 0;
    // A fresh list for each podcast, because Put swaps the names out of it.
    DaxArray<DaxString> list;
    err = select(i);
    if (!err) err = number(kIAP1MMTracks, &episodes);
    if (!err) err = names(kIAP1MMTracks, episodes, &list);
    if (err) break;
    // A podcast already held keeps its episodes.
    int64_t base = static_cast<int64_t>(i) << 32;
    bool held = false;
    for (uint32_t k = 0; k < m_episodes.length() && !held; ++k)
      held = (m_episodes[k].key >> 32) == static_cast<int64_t>(i);
    // The key has the podcast in its upper 32 bits and the episode in its lower: episode 5 of
    // podcast 2 is 0x200000005. Keys therefore sort by podcast, then by episode.
    for (uint32_t j = 0; !held && !err && j < list.length(); ++j) err = Put(&m_episodes, base + j, &list[j], false);
    if (!err) err = select(kIAP1MMUp);
  }
  uint32_t audiobooks = 0;
  DaxArray<DaxString> books;
  // Leaves the podcast category first. An audiobook's key is simply its position, and a name read
  // now replaces one stored for that position earlier.
  if (!err) err = reset();
  if (!err) err = number(kIAP1MMAudiobooks, &audiobooks);
  if (!err) err = names(kIAP1MMAudiobooks, audiobooks, &books);
  for (uint32_t k = 0; !err && k < books.length(); ++k) err = Put(&m_audiobooks, k, &books[k], true);
  if (!err) m_valid = 1;
  return err;
}

VelmoraError DaxIAP1Device::IndexingCache::FixIAP1Indices(const DaxString& url, uint32_t pass, IDaxPool* pool,
                                                          pthread_mutex_t* browse_mutex, DaxString* selection,
                                                          DaxIAPResponseFactory* factory) {
  void* self = static_cast<void*>(this);
  if (pass < 1 || pass > 8) {
    DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->IndexingCache::FixIAP1Indices: invalid indexing pass %u received",
           self, pass);
    return DAX_OK;
  }
  // Drops the names, so that the next pass 2 or 3 reads them from the device again.
  if (pass == 4) return ClearCache();
  if (pass != 2 && pass != 3) return DAX_OK;
  if (m_mutex_status != 0) return DAXERR_NOT_AVAILABLE;
  pthread_mutex_lock(&m_mutex);
  // The mutex stays locked during the build, so a second thread waits and then finds the cache
  // ready.
  if (m_valid != 1) {
    VelmoraError err = CreateCache(url, browse_mutex, selection, factory);
    if (err) {
      DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->IndexingCache::FixIAP1Indices: error creating indexing cache: %e",
             self, err);
      pthread_mutex_unlock(&m_mutex);
      return err;
    }
  }
  uint32_t count = 0;
  uint32_t index = 0;
  pool->GetUint32(DAXMETANAME_VFS_COUNT, 0, 0, &count);
  pool->GetUint32(DAXMETANAME_VFS_INDEX, 0, 0, &index);
  // Unsigned: a range that wraps past 2^32 lists nothing to fix.
  for (uint32_t i = index; i < index + count; ++i) {
    uint32_t flags = 0;
    pool->GetUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, i, &flags);
    if (!(flags & (kIAP1MMPodcastFlag | kIAP1MMAudiobookFlag))) continue;
    DaxString name;
    pool->GetString(DAXMETANAME_VFS_NAME, 0, i, &name);
    // Takes the first episode whose name compares equal. When several share a name, the one with
    // the lowest podcast and then the lowest episode wins, and an entry without a match keeps its
    // indices.
    if (flags & kIAP1MMPodcastFlag) {
      uint32_t k = 0;
      while (k < m_episodes.length() && m_episodes[k].name.cmp(name.c_str()) != 0) ++k;
      if (k < m_episodes.length()) {
        uint32_t podcast = static_cast<uint32_t>(m_episodes[k].key >> 32);
        uint32_t episode = static_cast<uint32_t>(m_episodes[k].key & 0xFFFFFFFF);
        // The old values go first, so that the new ones are the only ones at i. Key 0x200000005
        // becomes track index 3, the podcast counted from 1, and context index 5, the episode
        // counted from 0.
        pool->RemoveItem(DAXMETANAME_VFS_IAP1_TRACK_INDEX, i);
        pool->RemoveItem(DAXMETANAME_VFS_IAP1_CONTEXT_INDEX, i);
        pool->AddUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, i, podcast + 1);
        pool->AddUint32(DAXMETANAME_VFS_IAP1_CONTEXT_INDEX, i, episode);
      } else {
        DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_DEBUG,
               "[0x%p]->IndexingCache::FixIAP1Indices: could not find podcast episode %s in cache!", self, name.c_str());
      }
    }
    // Not an else: an entry with both flags goes through both searches, and a matching audiobook
    // has the last word on the track index. Audiobook 4 becomes track index 5; the context index
    // is not touched.
    if (flags & kIAP1MMAudiobookFlag) {
      uint32_t k = 0;
      while (k < m_audiobooks.length() && m_audiobooks[k].name.cmp(name.c_str()) != 0) ++k;
      if (k < m_audiobooks.length()) {
        pool->RemoveItem(DAXMETANAME_VFS_IAP1_TRACK_INDEX, i);
        pool->AddUint32(DAXMETANAME_VFS_IAP1_TRACK_INDEX, i, static_cast<uint32_t>(m_audiobooks[k].key) + 1);
      } else {
        DAXLOG(s_iap1_mm_log, DaxLogEx::LEVEL_DEBUG,
               "[0x%p]->IndexingCache::FixIAP1Indices: could not find audiobook %s in cache!", self, name.c_str());
      }
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return DAX_OK;
}
