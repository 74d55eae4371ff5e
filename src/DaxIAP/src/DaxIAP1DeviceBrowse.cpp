// Listings of an iAP1 device: its root, the now-playing list, the audio and
// video hierarchies and the categories of its database, which the device
// navigates by selection (each record on the path selected in turn).

#include <new>
#include <stdio.h>
#include <string.h>

#include "DaxIAP1Device.h"
#include "DaxMetaNames.h"

namespace {

const DaxLogEx::Description kIAP1BrowseLogDescription = {"Velmora/iAP/iAP1/browse", "DaxIAP1Device", 0};
const DaxLogEx::Logger s_iap1_browse_log(kIAP1BrowseLogDescription);

// One sentinel with three uses here: a missing or negative "count" means the whole list, item
// flags of this value are not passed on to child URLs, and as a record number it lifts the
// selection of a nested playlist again in BrowseCategory.
constexpr uint32_t kIAP1BrowseAll = 0xFFFFFFFFu;
constexpr uint32_t kIAP1BrowseDeviceFlags = 0x40000000u;
// Set on an entry whose GetPlaylistInfo answer is not zero, and on entry 0 when that answer
// concerns the playlist being listed.
constexpr uint32_t kIAP1BrowsePlaylistFlag = 0x400000u;
constexpr uint32_t kIAP1BrowseLibraryFlag = 0x800000u;
constexpr uint32_t kIAP1BrowseUidOnly = 0x40u;
constexpr uint32_t kIAP1BrowseNestedPlaylists = 9;
constexpr uint32_t kIAP1BrowseTracks = 5;
constexpr uint32_t kIAP1BrowseLastCategory = 11;
/// What GetPBTrackTitles answers when the device has no titles to give.
constexpr VelmoraError kIAP1BrowseNoTitles = 92;

/// Group name and child category of each database category (index 0
/// unused).
const char* const kIAP1BrowseGroupNames[] = {"",       "Playlists",  "Artists",    "Albums",
                                             "Genres", "Tracks",     "Composers",  "Audiobooks",
                                             "Podcasts", "Nested Playlists", "Genius Mixes", "iTunesU"};
// Following the table gives the way down: genres (4) lead to artists (2), artists to albums (3),
// albums to tracks (5), and 0 ends the chain because the entries are then tracks themselves.
// Category 9 names itself; BrowseCategory decides for each such playlist whether 9 or 5 comes
// next.
const uint32_t kIAP1BrowseChildCategory[] = {0, 5, 3, 5, 2, 0, 3, 0, 5, 9, 0, 5};

/// Products whose database the front end must not index.
const uint16_t kIAP1BrowseNotIndexed[] = {0x1300, 0x1301, 0x1302, 0x1304, 0x120A, 0x1260, 0x1262, 0x1263, 0x1265,
                                          0x1291, 0x1293, 0x1205, 0x1203, 0x1209, 0x1261, 0x1290, 0x1292};

const char* IAP1BrowseGroupName(uint32_t category) {
  // Devices may use categories up to 255, so a number above 11 must not reach the table. It yields
  // an empty text rather than null, and IAP1BrowseEntry therefore still writes a group name for
  // it.
  return category <= kIAP1BrowseLastCategory ? kIAP1BrowseGroupNames[category] : "";
}

uint32_t IAP1BrowseChild(uint32_t category) {
  // A category above 11 gets 0 like the leaves, so BrowseCategory lists its records as tracks and
  // not as folders.
  return category <= kIAP1BrowseLastCategory ? kIAP1BrowseChildCategory[category] : 0;
}

bool IAP1BrowseExpandable(uint32_t category) {
  // Artists, albums, genres and composers are the categories whose listing can start with an extra
  // entry standing for all of them. All four numbers have one digit, which BrowseExpansion relies
  // on when it cuts the last item off a path.
  return category == 2 || category == 3 || category == 4 || category == 6;
}

/// The items of a "ctx" path: decimal numbers joined by "-". 11 for
/// anything else (an empty item, another character, a number above 32
/// bits), 12 without memory.
VelmoraError IAP1BrowseParsePath(const char* path, DaxArray<uint32_t>* items) {
  items->resize(0);
  const char* p = path;
  if (!*p) return DAXERR_INVALID_ARG;
  for (;;) {
    // This check also catches the empty items: "", "-1" and "1--2" have no digit where an item
    // must start, and "1-" arrives here after its separator was skipped.
    if (*p < '0' || *p > '9') return DAXERR_INVALID_ARG;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Tested after every digit, so value never exceeds ten times the 32-bit maximum plus nine
      // and the 64-bit sum cannot wrap, however long the number is.
      if (value > 0xFFFFFFFFull) return DAXERR_INVALID_ARG;
      ++p;
    }
    uint32_t item = static_cast<uint32_t>(value);
    if (items->append(&item, 1)) return DAXERR_OUT_OF_MEMORY;
    if (!*p) return DAX_OK;
    if (*p != '-') return DAXERR_INVALID_ARG;
    ++p;
  }
}

/// Sends one command through wait and waits for its outcome.
template <typename Send>
VelmoraError IAP1BrowseRun(const DaxSharedRef<DaxIAPCommandResponse>& wait, Send send) {
  // The second reference goes to the engine as the completion while wait stays with the caller,
  // who uses the same object for one command after another. The senders capture local variables by
  // reference, so the outcome has to be awaited before those variables go out of scope.
  DaxSharedRef<DaxIAPResponse> done(wait);
  send(done);
  return wait->WaitResult();
}

/// Adds "expand", "expand_type" and "itemflags" to a child URL as the
/// request carries them (expand only where with_expand).
VelmoraError IAP1BrowseChildParameters(DaxString* url, const char* expand, uint32_t expand_type, uint32_t item_flags,
                                       bool with_expand) {
  VelmoraError err = DAX_OK;
  if (with_expand && expand && *expand) {
    err = url->set_url_parameter("expand", expand);
    if (!err) err = url->set_url_parameter_uint("expand_type", expand_type);
  }
  // The flags travel from URL to URL unchanged, so a caller that sets them once at the top finds
  // them in the folders and tracks below.
  if (!err && item_flags != kIAP1BrowseAll) err = url->set_url_parameter_uint("itemflags", item_flags);
  return err;
}

/// The page's position: index, count and total at entry 0.
VelmoraError IAP1BrowsePage(IDaxPool* pool, uint32_t index, uint32_t count, uint32_t total) {
  // These three values describe the page as a whole and sit at entry 0, while the listed items
  // start at entry 1. The index is one-based: a page starting at the 21st item carries 21.
  VelmoraError err = pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, index);
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, count);
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, total);
  return err;
}

/// One entry: path, name, type and, when given, the group name.
VelmoraError IAP1BrowseEntry(IDaxPool* pool, uint32_t entry, const char* path, const char* name, uint32_t type,
                             const char* group_name) {
  VelmoraError err = pool->AddString(DAXMETANAME_VFS_PATH, entry, path);
  if (!err) err = pool->AddString(DAXMETANAME_VFS_NAME, entry, name);
  if (!err && group_name) err = pool->AddString(DAXMETANAME_VFS_GROUP_NAME, entry, group_name);
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, type);
  return err;
}

}  // namespace

bool DaxIAP1Device::HasDBHierarchies() {
  // The version holds the major number in its high byte and the minor in its low byte, so 0x010A
  // is 1.10 and 1.11 (0x010B) is the first to qualify without the option bit.
  return (m_engine.GetLingoOptions(4) & 0x1) != 0 || m_engine.GetLingoVersion(4) > 0x010A;
}

bool DaxIAP1Device::HasTrackTitles() {
  return (m_engine.GetLingoOptions(4) & 0x2) != 0 || m_engine.GetLingoVersion(4) > 0x010C;
}

uint32_t DaxIAP1Device::MayBeIndexed() {
  uint16_t product = m_engine.UsbProductId();
  // The product list is consulted first and wins: a listed product gets 0 even when it can give
  // track titles with UIDs.
  for (uint16_t id : kIAP1BrowseNotIndexed)
    if (id == product) return 0;
  return HasTrackTitles() ? 1 : 0;
}

VelmoraError DaxIAP1Device::Browse(const char* url, IDaxPool** listing, DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->Browse(%s)", static_cast<void*>(this), url ? url : "");
  if (!url || !*url) {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Browse: error browsing with empty URL: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (!listing) return DAXERR_INVALID_ARG;
  DaxString parsed;
  if (parsed.assign(url)) return DAXERR_OUT_OF_MEMORY;
  // A caller without a factory of its own gets one for this call.
  DaxIAPResponseFactory own_factory(&m_responses);
  if (!factory) factory = &own_factory;
  bool made = false;
  // The pool may come from the caller, who then gets the listing added to it, or be made here.
  // This is remembered because a failure gives back a pool made here and nulls the pointer,
  // whereas a caller's pool stays with the caller, including entries written before the failure.
  if (!*listing) {
    if (DaxCreatePool(listing) != DAX_OK || !*listing) return DAXERR_OUT_OF_MEMORY;
    made = true;
  }
  VelmoraError err = BrowseInto(parsed, *listing, factory);
  if (err && made) {
    (*listing)->Release();
    *listing = nullptr;
  }
  return err;
}

VelmoraError DaxIAP1Device::BrowseInto(const DaxString& url, IDaxPool* pool, DaxIAPResponseFactory* factory) {
  // Chooses the listing from the URL: a multimedia pass, the device root without "pid", the
  // now-playing list for "pid=0", the database for "pid=1". The last one takes the browse mutex
  // here. A pass must not run under it, because the indexing cache locks its own mutex first and
  // the browse mutex after it.
  uint32_t pass = 0;
  // A pass number outside 1 to 8 is not an error: the URL is then treated as an ordinary listing.
  if (url.get_url_parameter_uint("mmpass", &pass) == DAX_OK && pass >= 1 && pass <= 8) {
    VelmoraError err = BrowseMMTracks(url, pass, pool, factory);
    if (!err) err = m_indexing_cache.FixIAP1Indices(url, pass, pool, &m_browse_mutex, &m_selection, factory);
    return err;
  }
  BrowseRequest request;
  int32_t index = -1;
  int32_t count = -1;
  // The results of both calls are ignored on purpose of the defaults: a URL without these
  // parameters keeps -1 in both and so asks for the whole list from its first entry.
  url.get_url_parameter_int("index", &index);
  url.get_url_parameter_int("count", &count);
  // The URL counts from one and the request from zero, so index=5 starts at 4, while 0, 1 and
  // negative values start at 0. A count of 0 is kept as a real request for an empty page.
  request.start = index > 1 ? static_cast<uint32_t>(index - 1) : 0;
  request.count = count >= 0 ? static_cast<uint32_t>(count) : kIAP1BrowseAll;
  request.expand_type = 0;
  request.item_flags = kIAP1BrowseAll;
  bool expand = url.get_url_parameter("expand", &request.expand) == DAX_OK;
  url.get_url_parameter_uint("expand_type", &request.expand_type);
  url.get_url_parameter_uint("itemflags", &request.item_flags);

  DaxString pid;
  if (url.get_url_parameter("pid", &pid) != DAX_OK) return BrowseDevice(pool);
  if (pid.cmp("0") == 0) return BrowseNowPlaying(pool, request, factory);
  if (pid.cmp("1") != 0) {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Browse(%s) failed: %e", static_cast<void*>(this),
           url.c_str(), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }

  // The device has one database selection, and the listing commands answer for whatever it
  // currently holds. The mutex therefore covers both the walk to the path and the reading of the
  // list; a second browse between them would move the selection and change what is listed.
  pthread_mutex_lock(&m_browse_mutex);
  VelmoraError err = DAX_OK;
  DaxString path;
  if (url.get_url_parameter("ctx", &path) != DAX_OK) {
    err = BrowseAudioVideoHierarchies(pool, request);
    pthread_mutex_unlock(&m_browse_mutex);
    return err;
  }
  // The expanded hierarchy's shortcuts: all albums of all artists, all
  // artists of all genres, all albums of all composers.
  static const char* const kExpanded[][2] = {{"1-2-3", "1-3"}, {"1-4-2", "1-2"}, {"1-6-3", "1-3"}};
  // BrowseExpansion makes these paths when expand_type is 1. An ordinary path to a category has an
  // even number of items, the hierarchy and category followed by record and category pairs; these
  // have three and are replaced by the flat category. "1-4-2" becomes "1-2", and the child URLs of
  // the listing are then built on "1-2" as well.
  for (const auto& shortcut : kExpanded) {
    if (path.cmp(shortcut[0]) != 0) continue;
    if (!expand) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Browse: inconsistent use of the expanded browse hierarchy: %e", static_cast<void*>(this),
             DAXERR_INVALID_ARG);
      err = DAXERR_INVALID_ARG;
    } else if (request.expand_type != 1) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->Browse: this container is only available for expand_type=1: %e", static_cast<void*>(this),
             DAXERR_INVALID_ARG);
      err = DAXERR_INVALID_ARG;
    } else if (path.assign(shortcut[1])) {
      err = DAXERR_OUT_OF_MEMORY;
    }
    break;
  }
  if (!err) {
    // The answer 1 is no error but tells that path names a bare hierarchy, whose categories are to
    // be listed. A cancelled walk is returned without a log entry, as cancelling is an expected
    // end.
    err = SelectHierarchies(path.c_str(), factory);
    if (err == 1) {
      err = BrowseRoot(pool, request, path, factory);
    } else if (err == DAX_OK) {
      err = BrowseCategory(pool, request, path, factory);
    } else if (err != DAXERR_CANCELLED) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Browse: SelectHierarchies failed with %e",
             static_cast<void*>(this), err);
    }
  }
  pthread_mutex_unlock(&m_browse_mutex);
  return err;
}

VelmoraError DaxIAP1Device::SelectHierarchies(const char* path, DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->SelectHierarchies(%s)", static_cast<void*>(this),
         path ? path : "");
  DaxArray<uint32_t> items;
  VelmoraError err = IAP1BrowseParsePath(path ? path : "", &items);
  if (err == DAXERR_OUT_OF_MEMORY) return err;
  // The parser succeeds only with at least one item, so reading the first is within bounds; after
  // a failure 0 stands in and is what the log shows.
  uint32_t hierarchy = err ? 0 : items[0];
  if (err || (hierarchy != 1 && hierarchy != 2)) {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->SelectHierarchies: called for invalid root hierarchy %d: %e", static_cast<void*>(this),
           static_cast<int>(hierarchy), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  // Categories go on the wire in one byte.
  for (uint32_t i = 1; i < items.length(); i += 2) {
    if (items[i] > 0xFF) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->SelectHierarchies: invalid category %u in %s: %e",
             static_cast<void*>(this), items[i], path, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
  }
  if (!factory) return DAXERR_INVALID_ARG;
  DaxSharedRef<DaxIAPCommandResponse> wait;
  // Done before looking at the remembered selection, so a factory that cannot make a response ends
  // the call even when the device already stands at path.
  err = factory->CreateResponse(&wait);
  if (err) return err;
  // An odd last item is left out of the walk: "1" gives 0 and counts as the root, "1-2" gives 2,
  // and "1-4-7-2-5" gives 4, its final 5 being left for BrowseCategory to list.
  uint32_t n = items.length() & ~1u;
  VelmoraError at_root = n <= 1 ? 1 : DAX_OK;
  // Saves the whole walk when the same path is browsed page by page. It holds only as long as
  // whoever moves the device's selection elsewhere also clears m_selection.
  if (m_selection.cmp(path) == 0 && !m_selection.empty()) return at_root;

  // Forgotten before the first command and stored again after the last. A walk that breaks off in
  // between thus leaves nothing remembered, and the next call starts from a reset instead of
  // trusting a half-made selection.
  m_selection.clear();
  uint32_t last = n ? items[n - 1] : 0;
  // The plain reset carries no hierarchy number, which is why BrowseAudioVideoHierarchies offers
  // the video hierarchy only when this test holds.
  if (HasDBHierarchies())
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
      m_engine.ResetDBSelectionHierarchy(static_cast<uint8_t>(hierarchy), n, last, done);
    });
  else
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.ResetDBSelection(done); });
  if (err) return err;
  // Each turn selects one record of the category before it. For "1-4-7-2" n is 4 and the loop runs
  // once, selecting record 7 of category 4; the final category 2 is not selected but listed
  // afterwards. For "1-4" it does not run.
  for (uint32_t i = 2; i < n; i += 2) {
    uint8_t category = static_cast<uint8_t>(items[i - 1]);
    uint32_t record = items[i];
    uint32_t records = 0;
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
      m_engine.GetNumberDBRecords(category, &records, done);
    });
    if (err) return err;
    // Records count from zero, so an index equal to the count is already outside. m_selection is
    // still empty on this way out, so the same path is walked afresh next time.
    if (record >= records) {
      // The caller lists what the device's selection then holds.
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->SelectHierarchies: called with invalid index %u (%u records): %e", static_cast<void*>(this),
             record, records, DAX_OK);
      return DAX_OK;
    }
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
      m_engine.SelectDBRecord(category, n, record, done);
    });
    if (err) return err;
  }
  if (m_selection.assign(path)) return DAXERR_OUT_OF_MEMORY;
  return at_root;
}

VelmoraError DaxIAP1Device::BrowseDevice(IDaxPool* pool) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BrowseDevice()", static_cast<void*>(this));
  // Entry 0 takes what describes the device itself; the three things to open follow as entries 1
  // to 3. The browse mutex is not held here, so nothing below may touch m_selection.
  m_state.WriteDeviceInfo(pool, 0);
  DaxString text;
  VelmoraError err = m_engine.GetiPodSoftwareVersionString(&text);
  if (!err) err = pool->AddString(DAXMETANAME_VFS_IAP1_IPOD_VERSION, 0, text.c_str());
  // The lingo number serves as the entry number for these two names, independent of the listed
  // entries. Zero versions and options are left out, so a missing value means zero to the reader.
  for (uint32_t lingo = 0; !err && lingo < 16; ++lingo) {
    uint16_t version = m_engine.GetLingoVersion(lingo);
    uint64_t options = m_engine.GetLingoOptions(lingo);
    if (version) err = pool->AddUint32(DAXMETANAME_VFS_IAP1_LINGO_VERSION, lingo, version);
    if (!err && options) err = pool->AddUint64(DAXMETANAME_VFS_IAP1_LINGO_OPTIONS, lingo, options);
  }
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_MAY_BE_INDEXED, 0, MayBeIndexed());
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, kIAP1BrowseDeviceFlags);

  DaxString path;
  if (!err) err = path.format("iaptrack://%s", m_url.c_str());
  // Entries 1 and 2 share a name and are told apart by the now-playing type: 2 for the playing
  // track itself, 1 for the folder with the list. Entry 3 opens the database and bears the
  // device's name.
  if (!err) err = IAP1BrowseEntry(pool, 1, path.c_str(), "NowPlaying", MediaType(kNowPlayingEntryType), nullptr);
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_NOWPLAYING_TYPE, 1, 2);
  if (!err) err = path.format("iap://%s?pid=0", m_url.c_str());
  if (!err) err = IAP1BrowseEntry(pool, 2, path.c_str(), "NowPlaying", MediaType(kFolderType), nullptr);
  if (!err) err = pool->AddUint32(DAXMETANAME_VFS_NOWPLAYING_TYPE, 2, 1);
  if (!err) err = path.format("iap://%s?pid=1", m_url.c_str());
  if (!err) {
    m_state.Text(1, &text);
    err = IAP1BrowseEntry(pool, 3, path.c_str(), text.c_str(), MediaType(kFolderType), nullptr);
  }
  if (!err) err = IAP1BrowsePage(pool, 1, 3, 3);
  return err;
}

VelmoraError DaxIAP1Device::BrowseNowPlaying(IDaxPool* pool, const BrowseRequest& request,
                                             DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BrowseNowPlaying()", static_cast<void*>(this));
  if (m_state.NonAppleApplication()) return IAP1BrowsePage(pool, 1, 0, 0);
  // Taken once, so that count and index belong together; the list can change while the entries are
  // being read.
  DaxIAPPlayStatus status = m_engine.PlayStatus();
  uint32_t total = status.now_playing_count;
  int32_t current = status.now_playing_index;
  uint32_t start = request.start;
  // When start lies beyond total the subtraction wraps, which the next test is built to notice.
  // With total 3, start 10 and no count limit, count becomes 0xFFFFFFF9; the 64-bit sum is
  // 0x100000003 and exceeds 3, whereas a 32-bit sum would wrap to exactly 3 and pass.
  uint32_t count = request.count < total - start ? request.count : total - start;
  // A page beyond the list (it shrank since the caller's last look) starts
  // over at its top.
  if (static_cast<uint64_t>(start) + count > total) {
    count = total < request.count ? total : request.count;
    pool->ResetItems();
    start = 0;
  }
  // A negative index means no current track, and the list is then reported as empty whatever the
  // count says.
  if (current < 0) {
    count = 0;
    total = 0;
    pool->ResetItems();
    start = 0;
  }
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) return err;

  DaxArray<DaxString> titles;
  DaxArray<uint64_t> uids;
  bool with_uids = false;
  // Devices with track titles deliver the whole page with UIDs in one command. The others are
  // asked for one name per entry in the loop below, and their entries carry no UID.
  if (HasTrackTitles() && current >= 0 && count != 0) {
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
      m_engine.GetPBTrackTitles(start, count, &titles, &uids, done);
    });
    if (err == DAXERR_OUT_OF_MEMORY || err == kIAP1BrowseNoTitles) return IAP1BrowsePage(pool, 1, 0, 0);
    if (err) return err;
    // Both arrays are indexed by the position in the page below, so each must hold exactly count
    // elements.
    if (titles.length() != count || uids.length() != count) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BrowseNowPlaying: mismatch in title and UID count detected: %e", static_cast<void*>(this),
             DAXERR_INVALID_REQUEST);
      return DAXERR_INVALID_REQUEST;
    }
    with_uids = true;
  }
  DaxString path;
  DaxString title;
  for (uint32_t k = 0; k < count; ++k) {
    // Entries count from one over the whole list, not the page: with start 20 the first is entry
    // 21, which the device knows as index 20. The test for 0 catches the sum wrapping around.
    uint32_t entry = start + k + 1;
    if (entry == 0 || entry > total) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BrowseNowPlaying: Invalid track index %u calculated (%u + %u + 1): %e", static_cast<void*>(this),
             entry, start, k, DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    if (!with_uids) {
      err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
        m_engine.GetIndexedPlayingTrackName(0, entry - 1, &title, done);
      });
      if (err) return err;
    }
    // The track URL has no "pid" or "ctx", unlike the tracks BrowseCategory writes; its "fid" is
    // the position in the now-playing list.
    err = path.format("iaptrack://%s?fid=%u", m_url.c_str(), entry);
    if (!err) err = IAP1BrowseEntry(pool, entry, path.c_str(), with_uids ? titles[k].c_str() : title.c_str(),
                                    MediaType(kTrackType), nullptr);
    if (!err && with_uids) err = pool->AddUint64(DAXMETANAME_VFS_IAP_UID, entry, uids[k]);
    if (err) return err;
  }
  return IAP1BrowsePage(pool, start + 1, count, total);
}

VelmoraError DaxIAP1Device::BrowseAudioVideoHierarchies(IDaxPool* pool, const BrowseRequest& request) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BrowseAudioVideoHierarchies()", static_cast<void*>(this));
  DaxString path;
  VelmoraError err = path.format("iap://%s?pid=1&ctx=1", m_url.c_str());
  // Only the audio folder carries the expansion on. The page limits in request are not applied
  // here: both folders are written whenever they exist.
  if (!err && !request.expand.empty()) {
    err = path.set_url_parameter("expand", request.expand.c_str());
    if (!err) err = path.set_url_parameter_uint("expand_type", request.expand_type);
  }
  if (!err) err = IAP1BrowseEntry(pool, 1, path.c_str(), "Audio", MediaType(kFolderType), nullptr);
  uint32_t entries = 1;
  // ItemCount answers 0 until the database information was read, so until then the listing shows
  // the audio folder alone.
  if (!err && m_state.ItemCount(3) != 0 && HasDBHierarchies()) {
    err = path.format("iap://%s?pid=1&ctx=2", m_url.c_str());
    if (!err) err = IAP1BrowseEntry(pool, 2, path.c_str(), "Video", MediaType(kFolderType), nullptr);
    entries = 2;
  }
  if (!err) err = IAP1BrowsePage(pool, 1, entries, entries);
  return err;
}

VelmoraError DaxIAP1Device::BrowseRoot(IDaxPool* pool, const BrowseRequest& request, const DaxString& path,
                                       DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BrowseRoot()", static_cast<void*>(this));
  DaxSharedRef<DaxIAPCommandResponse> wait;
  VelmoraError err = factory->CreateResponse(&wait);
  if (err) return err;
  uint32_t n = 0;
  // Asked for category 0, the device answers with the number of its category names; the position
  // of a name in the answer is the category number itself.
  err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.GetNumberDBRecords(0, &n, done); });
  if (err) return err;
  // Categories are one byte on the wire: more names than that are a bad
  // answer, not a list to make room for.
  if (n > 0x100) {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BrowseRoot: the device names %u categories: %e",
           static_cast<void*>(this), n, DAXERR_INVALID_REQUEST);
    return DAXERR_INVALID_REQUEST;
  }
  DaxArray<DaxString> names;
  err = IAP1BrowseRun(wait,
                      [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.RetrieveDBRecords(0, 0, n, &names, done); });
  if (err) return err;
  if (names.length() == 0) {
    // A device without names of its own: the usual ones.
    if (names.resize(kIAP1BrowseLastCategory + 1)) return DAXERR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i <= kIAP1BrowseLastCategory; ++i) {
      if (names[i].assign(kIAP1BrowseGroupNames[i])) return DAXERR_OUT_OF_MEMORY;
    }
  }
  uint32_t entries = 0;
  DaxString child;
  // Position 0 is no category, and the upper bound keeps the number within the one byte it is cast
  // to below, even if the answer holds more names than asked for.
  for (uint32_t i = 1; i < names.length() && i <= 0xFF; ++i) {
    if (names[i].empty()) continue;
    uint32_t records = 0;
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
      m_engine.GetNumberDBRecords(static_cast<uint8_t>(i), &records, done);
    });
    // Cancelling ends the listing, but any other failure merely leaves this category out, as if it
    // were empty, and the rest is still shown.
    if (err == DAXERR_CANCELLED) return err;
    if (err || records == 0) continue;
    // Entries are numbered without gaps while the URL keeps the category number: when category 2
    // has no records, category 3 becomes entry 2 but its path still ends in "-3".
    uint32_t entry = ++entries;
    err = child.format("iap://%s?pid=1&ctx=%s-%u", m_url.c_str(), path.c_str(), i);
    if (!err)
      err = IAP1BrowseChildParameters(&child, request.expand.c_str(), request.expand_type, request.item_flags,
                                      IAP1BrowseExpandable(i));
    if (!err)
      err = IAP1BrowseEntry(pool, entry, child.c_str(), names[i].c_str(), MediaType(kFolderType), IAP1BrowseGroupName(i));
    if (err) return err;
  }
  return IAP1BrowsePage(pool, 1, entries, entries);
}

VelmoraError DaxIAP1Device::BrowseCategory(IDaxPool* pool, const BrowseRequest& request, const DaxString& path,
                                           DaxIAPResponseFactory* factory) {
  DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_INFO, "[0x%p]->BrowseCategory()", static_cast<void*>(this));
  DaxArray<uint32_t> items;
  VelmoraError err = IAP1BrowseParsePath(path.c_str(), &items);
  if (err) return err;
  // Relies on SelectHierarchies having brought the device to path, with the browse mutex still
  // held. The last item is the category to list. For a path with an odd number of items
  // SelectHierarchies did not check it as a category, so its range is checked here: "1-2-300" ends
  // at this point.
  uint32_t n = items.length();
  uint32_t a = items[n - 1];
  if (a < 1 || a > 0xFF) {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BrowseCategory: invalid browse category %d: %e",
           static_cast<void*>(this), static_cast<int>(a), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  uint8_t category = static_cast<uint8_t>(a);
  DaxSharedRef<DaxIAPCommandResponse> wait;
  err = factory->CreateResponse(&wait);
  if (err) return err;
  uint32_t total = 0;
  err = IAP1BrowseRun(wait,
                      [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.GetNumberDBRecords(category, &total, done); });
  if (err) return err;
  bool expansion = !request.expand.empty() && IAP1BrowseExpandable(a);
  // The expansion is an entry of its own at the top: ten artists make a total of 11, with the
  // expansion as entry 1 and the device's record 0 as entry 2.
  if (expansion) ++total;
  uint32_t start = request.start;
  uint32_t count = request.count < total - start ? request.count : total - start;
  // The same wrapping arithmetic as in BrowseNowPlaying exposes a start beyond the end, but here
  // it is an error and the page does not start over.
  if (static_cast<uint64_t>(start) + count > total) {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BrowseCategory: Invalid index/count calculated %u/%u (ntotal = %u): %e", static_cast<void*>(this),
           start, count, total, DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  DaxArray<DaxString> names;
  if (count != 0) {
    uint32_t first = start;
    uint32_t number = count;
    // Translates entries into device records, one lower because of the expansion. Start 0 and
    // count 5 give the expansion and records 0 to 3; start 5 and count 5 give records 4 to 8.
    // Taking one from count cannot wrap, since count is not 0 here.
    if (expansion) {
      first = start > 0 ? start - 1 : 0;
      number = start > 0 ? count : count - 1;
    }
    err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
      m_engine.RetrieveDBRecords(category, first, number, &names, done);
    });
    if (err) return err;
  }
  uint32_t child = IAP1BrowseChild(a);
  const char* group_name = IAP1BrowseGroupName(a);
  uint32_t offset = 0;
  uint32_t skip = 0;
  // Both variables correct for the expansion, and one of them is 1: offset on the page that shows
  // it, where it pushes the names down by one entry, and skip on later pages, where start already
  // includes it.
  if (expansion) {
    if (start == 0 && request.count != 0) {
      err = BrowseExpansion(pool, request, path, group_name, child, &offset);
      if (err) return err;
    } else {
      skip = 1;
    }
  }
  DaxString url;
  for (uint32_t k = 0; k < names.length(); ++k) {
    // On a first page with expansion the first name gets entry 0 + 1 + 0 + 1 = 2; on a page with
    // start 5 it gets 6. An answer with too many names would run past total, which the check below
    // turns into an error.
    uint32_t entry = start + offset + k + 1;
    if (entry == 0 || entry > total) {
      DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BrowseCategory: Invalid track index %u calculated (%u + %d + 1): %e", static_cast<void*>(this),
             entry, start, static_cast<int>(k), DAXERR_INVALID_ARG);
      return DAXERR_INVALID_ARG;
    }
    uint32_t entry_child = child;
    if (child == kIAP1BrowseNestedPlaylists) {
      // Whether this playlist has playlists of its own, asked for it alone.
      uint32_t below = 0;
      uint32_t again = 0;
      // Selects the playlist, counts what is below it and lifts the selection again, so that the
      // next entry starts from the same level. Category 9 has no expansion, hence entry - 1 is the
      // device's record.
      err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
        m_engine.SelectDBRecord(kIAP1BrowseNestedPlaylists, n, entry - 1, done);
      });
      if (!err)
        err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
          m_engine.GetNumberDBRecords(kIAP1BrowseNestedPlaylists, &below, done);
        });
      if (!err)
        err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
          m_engine.SelectDBRecord(kIAP1BrowseNestedPlaylists, n, kIAP1BrowseAll, done);
        });
      if (!err)
        err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
          m_engine.GetNumberDBRecords(kIAP1BrowseNestedPlaylists, &again, done);
        });
      if (err) return err;
      // Lifting the selection must bring back the level being listed. A different count shows that
      // it did not, and records selected from there would belong to another list.
      if (again != total) {
        DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR,
               "[0x%p]->BrowseCategory: mismatch between expected and received track count: %e",
               static_cast<void*>(this), DAXERR_INVALID_REQUEST);
        return DAXERR_INVALID_REQUEST;
      }
      entry_child = below != 0 ? kIAP1BrowseNestedPlaylists : kIAP1BrowseTracks;
    }
    if (entry_child != 0) {
      // Turns the entry back into the device's record. On a first page with expansion, entry 2
      // gives 2 - 1 - 0 - 1 = 0; on a page with start 5, entry 6 gives 6 - 1 - 1 - 0 = 4, the
      // first record fetched there.
      err = url.format("iap://%s?pid=1&ctx=%s-%u-%d", m_url.c_str(), path.c_str(), entry - 1 - skip - offset,
                       static_cast<int>(entry_child));
      if (!err)
        err = IAP1BrowseChildParameters(&url, request.expand.c_str(), request.expand_type, request.item_flags,
                                        IAP1BrowseExpandable(entry_child));
    } else {
      // Unlike the record in a folder path, "fid" counts from one, and the path stays that of the
      // list containing the track.
      err = url.format("iaptrack://%s?pid=1&ctx=%s&fid=%u", m_url.c_str(), path.c_str(), entry);
      if (!err) err = IAP1BrowseChildParameters(&url, nullptr, 0, request.item_flags, false);
    }
    if (!err)
      err = IAP1BrowseEntry(pool, entry, url.c_str(), names[k].c_str(),
                            MediaType(entry_child != 0 ? kFolderType : kTrackType), group_name);
    if (err) return err;
    // The first playlist, record 0, is not asked about. The flag is extra information: when the
    // question fails, the entry simply goes without it and the listing continues.
    if (a == 1 && entry > 1) {
      uint8_t info = 0;
      VelmoraError info_err = IAP1BrowseRun(
          wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.GetPlaylistInfo(entry - 1, &info, done); });
      if (info_err == DAX_OK && info != 0) {
        err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, entry, kIAP1BrowsePlaylistFlag);
        if (err) return err;
      }
    }
  }
  if (a == 1) {
    uint32_t playlist = n > 2 ? items[2] : 0;
    if (playlist != 0) {
      uint8_t info = 0;
      err = IAP1BrowseRun(
          wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.GetPlaylistInfo(playlist, &info, done); });
      if (err) return err;
      if (info != 0) {
        err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, kIAP1BrowsePlaylistFlag);
        if (err) return err;
      }
      if (count == 2) {
        // Whether the playlist's tracks are in the library at all: its
        // first two tracks without UIDs say they are not.
        uint32_t playlists = 0;
        DaxArray<IAP1TrackInfo> track;
        err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) { m_engine.ResetDBSelection(done); });
        // The reset has moved the device away from the path SelectHierarchies remembered. Without
        // forgetting it, the next browse of that path would skip the walk and list from the wrong
        // place.
        m_selection.clear();
        if (!err)
          err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
            m_engine.GetNumberDBRecords(1, &playlists, done);
          });
        if (!err)
          err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
            m_engine.SelectDBRecord(1, n, playlist, done);
          });
        uint64_t uid = 0;
        // Stops at the first UID that is not zero, since one such track settles the question; the
        // second is fetched only when the first has none.
        for (uint32_t t = 0; !err && uid == 0 && t < 2; ++t) {
          // One record, which the answer fills.
          track.resize(0);
          err = track.resize(1);
          if (!err)
            err = IAP1BrowseRun(wait, [&](const DaxSharedRef<DaxIAPResponse>& done) {
            m_engine.GetDBTrackInfo(t, &track, kIAP1BrowseUidOnly, done);
          });
          if (!err) uid = track[0].uid;
        }
        if (err) return err;
        if (uid == 0) {
          err = pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, kIAP1BrowseLibraryFlag);
          if (err) return err;
        }
      }
    }
  }
  return IAP1BrowsePage(pool, start + 1, count, total);
}

VelmoraError DaxIAP1Device::BrowseExpansion(IDaxPool* pool, const BrowseRequest& request, const DaxString& path,
                                            const char* group_name, uint32_t child, uint32_t* entries) {
  DaxString url;
  VelmoraError err = DAX_OK;
  // Type 0 leads straight to tracks. "1-4-7-2" becomes "1-4-7-2-5": SelectHierarchies walks its
  // first four items, which selects genre 7, and BrowseCategory lists category 5 within it. The
  // expansion is not passed on, as tracks have none.
  if (request.expand_type == 0) {
    err = url.format("iap://%s?pid=1&ctx=%s-5", m_url.c_str(), path.c_str());
    if (!err) err = IAP1BrowseChildParameters(&url, nullptr, 0, request.item_flags, false);
  } else if (request.expand_type == 1) {
    DaxString parent;
    err = parent.assign(path);
    const char* p = path.c_str();
    // Type 1 goes one level down. Where the next level can replace the current one, the last
    // category is cut off with its dash: "1-2-0-3" becomes "1-2-0-5", and "1-4-7-2" becomes
    // "1-4-7-3", the albums of genre 7. Otherwise the child is appended, and "1-2" becomes
    // "1-2-3", one of the shortcuts BrowseInto resolves.
    if (!err && parent.length() >= 2 &&
        (child == 5 || (child == 3 && path.length() >= 3 && p[0] == '1' && p[2] == '4'))) {
      DaxString shorter;
      err = parent.substr(&shorter, 0, parent.length() - 2);
      if (!err) err = parent.assign(shorter);
    }
    if (!err) err = url.format("iap://%s?pid=1&ctx=%s-%u", m_url.c_str(), parent.c_str(), child);
    // Passing the expansion on lets the next list begin with such an entry too, unless the child
    // is the track category.
    if (!err)
      err = IAP1BrowseChildParameters(&url, request.expand.c_str(), request.expand_type, request.item_flags,
                                      IAP1BrowseExpandable(child));
  } else {
    DAXLOG(s_iap1_browse_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BrowseExpansion() Unknown expand_type %u",
           static_cast<void*>(this), request.expand_type);
    // The caller passes this error on, so an unknown type fails the whole page instead of merely
    // dropping the extra entry.
    return DAXERR_INVALID_ARG;
  }
  if (!err)
    err = IAP1BrowseEntry(pool, 1, url.c_str(), request.expand.c_str(), MediaType(kExpansionType), group_name);
  if (err) return err;
  *entries = 1;
  return DAX_OK;
}
