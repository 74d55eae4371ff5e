// Browsing an iAP2 device: the folder URLs of the "iap" scheme become
// listings in a result metapool. The device root, the audio root and the
// category hierarchy are fixed folders; every category and collection below
// comes from the media-library client, one page per call; the playback
// queue comes from the device's now-playing state. A caller whose cached
// MMID list belongs to another update counter gets the folder's MMID list
// instead of children.

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "DaxArray.h"
#include "DaxIAP2Device.h"
#include "DaxIAP2DeviceBrowser.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxLogEx.h"
#include "DaxMap.h"
#include "DaxMetaNames.h"
#include "DaxString.h"
#include "IDaxPool.h"

namespace {

// Answers a browse URL by filling a result pool with numbered entries, each a path, name and type,
// and then closing keys for index, count and total. DaxIAP2Device::Browse supplies the pool, and
// BrowseInto turns the URL into one parameter structure and picks the folder method from pid, ctx
// and ctype. Category folders share one route: BrowseCategory chooses a row of kBrowseKinds, and
// BrowseListing uses it to build the query, the child URLs and the keys. Queue folders read the
// device's now-playing fields under the state mutex, while the library fields have a mutex of
// their own. The update counter is compared before a folder method runs, because the result
// decides whether GenerateUniqueIDs is called.
const DaxLogEx::Description kIap2BrowserLogDescription = {"Velmora/iAP/iAP2/device", "DaxIAP2Device", 0};
const DaxLogEx::Logger s_iap2_browser_log(kIap2BrowserLogDescription);

const uint32_t kBrowseNowPlayingTrack = 0x34A00121;
const uint32_t kBrowseFolder = 0x34A00662;
const uint32_t kBrowseAllEntry = 0x34A00E62;
const uint32_t kBrowseTrack = 0x34A00521;
const uint32_t kBrowseRadio = 0x34A00430;
/// Flag of an entry whose item only the identifier is known of.
const uint32_t kBrowseOnlyIdentifier = 0x100000;
// Count of a request whose URL has no "count", and the limit of every MMID query. BrowseListing
// tests for it before taking one off the limit for the "all" entry, so that "no limit" stays what
// it is.
const uint32_t kBrowseAll = 0xFFFFFFFFu;
// The ctype of a URL that does not name one. BrowseInto must test for it before its check against
// 11, which would otherwise refuse the category hierarchy as an unknown type.
const uint32_t kBrowseNoCategory = 0xFFFFFFFFu;
/// The MMID value of a queue item without identifier.
const uint64_t kBrowseNoIdentifier = 0xFFFFFFFFFFFFFFFFull;
/// Most values an MMID list is made of.
const uint32_t kBrowseMostIds = 0x0FFFFFFF;
// The one answer of IsCollectionListingReady that makes BrowseHierarchy and BrowseCategory give
// up. With other answers they go on and query the client.
const VelmoraError kBrowseNotReady = 113;
/// The client did not announce the service asked for.
const VelmoraError kBrowseNoService = 112;

// Collection-query filter slots.
enum BrowseSlot { kSlotPlaylist = 0, kSlotArtist = 1, kSlotAlbum = 2, kSlotAlbumArtist = 3, kSlotGenre = 4, kSlotComposer = 5 };

typedef DaxIAP2ListingKind BrowseKind;

// BrowseCategory indexes this table with the kind itself, so the rows must stand in the order of
// the BrowseKind::Id values; a row put elsewhere gives its neighbours the wrong query and group
// name. The rows that offer an "all" entry must also have a case in BrowseAllUrl, which answers
// DAXERR_INVALID_ARG for other kinds and would make their first page fail.
const BrowseKind kBrowseKinds[] = {
    {BrowseKind::kGenres, "BrowseGenres", 4, 0x8000, 0x18000, false, true, kBrowseFolder, "Genres"},
    {BrowseKind::kArtistsOfGenre, "BrowseGenres", 1, 0x2800, 0x7800, false, true, kBrowseFolder, "Artists"},
    {BrowseKind::kComposers, "BrowseComposers", 5, 0x20000, 0x60000, false, true, kBrowseFolder, "Composers"},
    {BrowseKind::kAlbumsOfComposer, "BrowseComposers", 2, 0x20, 0x60, false, true, kBrowseFolder, "Albums"},
    {BrowseKind::kArtists, "BrowseArtists", 1, 0x2800, 0x7800, false, true, kBrowseFolder, "Artists"},
    {BrowseKind::kAlbumsOfArtist, "BrowseArtists", 2, 0x20, 0x60, false, true, kBrowseFolder, "Albums"},
    {BrowseKind::kAlbums, "BrowseAlbums", 2, 0x20, 0x60, false, true, kBrowseFolder, "Albums"},
    {BrowseKind::kAlbumTracks, "BrowseAlbums", 6, 1, 3, false, false, kBrowseTrack, "Tracks"},
    {BrowseKind::kExpansion, "BrowseExpansion", 6, 1, 3, false, false, kBrowseTrack, "Tracks"},
    {BrowseKind::kTracks, "BrowseTracks", 6, 1, 3, true, false, kBrowseTrack, "Tracks"},
    {BrowseKind::kPlaylists, "BrowsePlaylists", 0, 1, 3, true, false, kBrowseFolder, "Playlists"},
    {BrowseKind::kPlaylistTracks, "BrowsePlaylists", 6, 1, 3, true, false, kBrowseTrack, "Tracks"},
    {BrowseKind::kAudiobooks, "BrowseAudiobooks", 7, 0x20, 0x60, true, false, kBrowseFolder, "Audiobooks"},
    {BrowseKind::kPodcasts, "BrowsePodcasts", 8, 0x20, 0x60, true, false, kBrowseFolder, "Podcasts"},
    {BrowseKind::kGeniusMixes, "BrowseGeniusMixes", 9, 1, 3, true, false, kBrowseTrack, "Genius Mixes"},
    {BrowseKind::kITunesU, "BrowseITunesU", 10, 0x20, 0x60, true, false, kBrowseFolder, "iTunesU"},
    {BrowseKind::kITunesRadio, "BrowseITunesRadio", 11, 1, 3, true, false, kBrowseRadio, "iTunes Radio"},
};

// Indexed by ctype, 0 to 11. Slot 3 keeps the later names in place, although BrowseHierarchy skips
// that category.
const char* const kBrowseCategoryNames[12] = {"Playlists", "Artists", "Albums",  "AlbumArtists",
                                              "Genres",    "Composers", "Tracks", "Audiobooks",
                                              "Podcasts",  "Genius Mixes", "iTunesU", "iTunes Radio"};

/// FNV-1a 64 over bytes.
uint64_t BrowseFnv1a(const char* bytes, size_t length) {
  // The starting value is also the result for zero bytes, so an empty device name still gives a
  // hash.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) {
    // The byte goes in before the multiplication; that order is what makes this the 1a variant.
    // The cast keeps a char above 127 from being sign-extended into the upper hash bits.
    hash ^= static_cast<uint8_t>(bytes[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

/// The hash that stands in for the n-th repetition of v.
uint64_t BrowseRepetitionHash(uint64_t v, int32_t n) {
  char text[48];
  // The longest text has 20 digits, a point, 11 characters for a negative int and the closing
  // zero, 33 bytes in all. As an example, the first repetition of 7 hashes the text "7.1".
  int length = snprintf(text, sizeof text, "%llu.%d", static_cast<unsigned long long>(v), n);
  return BrowseFnv1a(text, length > 0 ? static_cast<size_t>(length) : 0);
}

// This helper and its two siblings log a failure and hand it back, for keys an entry cannot do
// without. Calls made directly on the pool are the ones whose failure does not stop the listing.
VelmoraError BrowseAddString(IDaxPool* pool, const char* key, uint32_t entry, const char* value) {
  VelmoraError err = pool->AddString(key, entry, value);
  if (err) DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "Error adding string to metapool: %e", err);
  return err;
}
VelmoraError BrowseAddUint32(IDaxPool* pool, const char* key, uint32_t entry, uint32_t value) {
  VelmoraError err = pool->AddUint32(key, entry, value);
  if (err) DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "Error adding uint32 to metapool: %e", err);
  return err;
}
VelmoraError BrowseAddUint64(IDaxPool* pool, const char* key, uint32_t entry, uint64_t value) {
  VelmoraError err = pool->AddUint64(key, entry, value);
  if (err) DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "Error adding uint64 to metapool: %e", err);
  return err;
}

/// The closing keys of a listing (their results are not looked at).
void BrowseClose(IDaxPool* pool, uint32_t index, uint32_t count, uint32_t total) {
  // The keys go to entry 0, which describes the folder itself; children are numbered from 1. An
  // MMID answer closes with count 0 but the real total.
  pool->AddUint32(DAXMETANAME_VFS_INDEX, 0, index);
  pool->AddUint32(DAXMETANAME_VFS_COUNT, 0, count);
  pool->AddUint32(DAXMETANAME_VFS_TOTAL, 0, total);
}

/// key=value as a decimal URL parameter.
VelmoraError BrowseSetU64(DaxString* url, const char* key, uint64_t value) {
  // Room for the 20 digits of the largest 64-bit value and the closing zero.
  char text[24];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return url->set_url_parameter(key, text);
}

/// The "expand" and "expand_type" of the browse call, set on url when given:
/// as parameters, so that the caller's text cannot add parameters of its own.
VelmoraError BrowseSetExpand(DaxString* url, const DaxIAP2BrowseParameters& p) {
  // Without an "expand" text the URL stays as it is and the call succeeds, so callers need no test
  // of their own.
  if (p.expand.empty()) return DAX_OK;
  VelmoraError err = url->set_url_parameter("expand", p.expand.c_str());
  if (!err) err = url->set_url_parameter_uint("expand_type", static_cast<uint32_t>(p.expand_type));
  return err;
}

/// The child an artist item stands for: its album artist when it has one.
struct BrowseArtistChoice {
  uint64_t id;
  uint32_t ctype;
  const char* name;
};
BrowseArtistChoice BrowseChooseArtist(const VelmoraIAPMediaItemView& item) {
  // Identifier, ctype and name are taken from the same source. An album artist without a name
  // therefore yields a null name and not the track artist's, which would label the folder with
  // someone its cid does not stand for.
  if (item.AlbumArtistPersistentIdentifier.Present)
    return {item.AlbumArtistPersistentIdentifier.Value, 3, item.AlbumArtist.Present ? item.AlbumArtist.Value : nullptr};
  // An item with neither identifier ends up as id 0 with ctype 1.
  return {item.ArtistPersistentIdentifier.Present ? item.ArtistPersistentIdentifier.Value : 0, 1,
          item.Artist.Present ? item.Artist.Value : nullptr};
}

// Absent and zero become the same here; the rest of the browsing code also treats a zero
// identifier as "not given".
uint64_t BrowseU64(const VelmoraIAPOptionalU64& v) { return v.Present ? v.Value : 0; }
const char* BrowseText(const VelmoraIAPOptionalString& v) { return v.Present ? v.Value : nullptr; }

/// What a child of kind stands for: its MMID value and display name.
void BrowseChildOf(BrowseKind::Id kind, const VelmoraIAPMediaItemView& item, uint64_t* value, const char** name) {
  // Must agree with BrowseChildUrl about which identifier a kind is known by: the MMID value and
  // the cid or uid in the child's path are meant to name the same thing.
  switch (kind) {
    case BrowseKind::kGenres:
      *value = BrowseU64(item.GenrePersistentIdentifier);
      *name = BrowseText(item.Genre);
      return;
    case BrowseKind::kComposers:
      *value = BrowseU64(item.ComposerPersistentIdentifier);
      *name = BrowseText(item.Composer);
      return;
    case BrowseKind::kArtistsOfGenre:
    case BrowseKind::kArtists: {
      BrowseArtistChoice c = BrowseChooseArtist(item);
      *value = c.id;
      *name = c.name;
      return;
    }
    // These listings return items that stand for a whole album, so the album's identifier and
    // title are taken and not the item's own.
    case BrowseKind::kAlbumsOfComposer:
    case BrowseKind::kAlbumsOfArtist:
    case BrowseKind::kAlbums:
    case BrowseKind::kAudiobooks:
    case BrowseKind::kPodcasts:
    case BrowseKind::kITunesU:
      *value = BrowseU64(item.AlbumPersistentIdentifier);
      *name = BrowseText(item.AlbumTitle);
      return;
    // Tracks, playlists, mixes and radio entries are known by the item's own identifier and title.
    default:
      *value = BrowseU64(item.PersistentIdentifier);
      *name = BrowseText(item.Title);
      return;
  }
}

/// The URL filters given to a listing that takes them all.
void BrowseUrlFilters(VelmoraIAPCollectionListingRequest* q, const DaxIAP2BrowseParameters& p) {
  // The two arrays run in parallel: the value at i belongs in the slot at i. A filter of 0 means
  // that the URL did not give it, and its slot stays absent.
  const uint64_t values[] = {p.artistCID, p.albumartistCID, p.genreCID, p.composerCID};
  const BrowseSlot slots[] = {kSlotArtist, kSlotAlbumArtist, kSlotGenre, kSlotComposer};
  for (int i = 0; i < 4; ++i) {
    if (!values[i]) continue;
    q->CollectionIdentifiers[slots[i]].Present = 1;
    q->CollectionIdentifiers[slots[i]].Value = values[i];
  }
}

void BrowseFilter(VelmoraIAPCollectionListingRequest* q, BrowseSlot slot, uint64_t value) {
  // Marks the slot present even for a value of 0, so callers with an optional filter test the
  // value first.
  q->CollectionIdentifiers[slot].Present = 1;
  q->CollectionIdentifiers[slot].Value = value;
}

/// The artist or album-artist filter of an artist's albums, by its ctype.
const char* BrowseArtistKey(const DaxIAP2BrowseParameters& p) { return p.ctype == 3 ? "albumartistCID" : "artistCID"; }

/// Fills the filter slots and the order of kind's query.
void BrowseFillQuery(VelmoraIAPCollectionListingRequest* q, const BrowseKind& kind, const DaxIAP2BrowseParameters& p) {
  // Expects a request already cleared to zero: slots and modes that a kind does not set keep that
  // zero.
  switch (kind.id) {
    case BrowseKind::kArtistsOfGenre:
      BrowseFilter(q, kSlotGenre, p.cid);
      break;
    case BrowseKind::kAlbumsOfComposer:
      BrowseFilter(q, kSlotComposer, p.cid);
      break;
    case BrowseKind::kArtists:
      if (p.genreCID) BrowseFilter(q, kSlotGenre, p.genreCID);
      break;
    case BrowseKind::kAlbumsOfArtist:
      // The ctype of the folder tells whether its cid is an album artist (3) or an artist (1), as
      // BrowseChooseArtist wrote it into the URL. BrowseArtistKey makes the same choice for the
      // child URLs.
      BrowseFilter(q, p.ctype == 3 ? kSlotAlbumArtist : kSlotArtist, p.cid);
      if (p.genreCID) BrowseFilter(q, kSlotGenre, p.genreCID);
      break;
    case BrowseKind::kAlbumTracks:
      // The filters that an artist's or composer's folder put on its album URLs take effect here.
      // An album opened below artist 7 carries artistCID=7 and is queried with both the album slot
      // and the artist slot set.
      BrowseUrlFilters(q, p);
      BrowseFilter(q, kSlotAlbum, p.cid);
      q->ListingMode = p.podcast ? 0 : 1;
      break;
    case BrowseKind::kAlbums:
    // The cid is not used for an expansion; only the four filter parameters narrow it.
    // BrowseAllUrl therefore rewrites the cid of the folder it stands in as one of those filters.
    case BrowseKind::kExpansion:
    case BrowseKind::kTracks:
      BrowseUrlFilters(q, p);
      break;
    case BrowseKind::kPlaylistTracks:
      BrowseFilter(q, kSlotPlaylist, p.cid);
      q->ListingMode = 2;
      break;
    default:
      break;
  }
}

/// The URL of one child of kind (before "lib"); entry is its entry number.
VelmoraError BrowseChildUrl(DaxString* url, const BrowseKind& kind, const DaxIAP2BrowseParameters& p,
                            const char* device, const VelmoraIAPMediaItemView& item, uint32_t entry) {
  typedef unsigned long long ull;
  // The product of these locals is passed to printf-style formats with %llu, so they are held as
  // unsigned long long whatever type uint64_t is on the platform.
  const ull uid = BrowseU64(item.PersistentIdentifier);
  const ull album = BrowseU64(item.AlbumPersistentIdentifier);
  const ull cid = p.cid;
  VelmoraError err = DAX_OK;
  switch (kind.id) {
    case BrowseKind::kGenres:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=4", device, static_cast<ull>(BrowseU64(item.GenrePersistentIdentifier)));
      break;
    case BrowseKind::kArtistsOfGenre: {
      // The child's ctype follows the identifier chosen, so a list of artists can mix children of
      // ctype 3 and ctype 1. The genre travels along as genreCID, and BrowseFillQuery applies it
      // to that artist's albums.
      BrowseArtistChoice c = BrowseChooseArtist(item);
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=%u&genreCID=%llu", device, static_cast<ull>(c.id),
                        c.ctype, cid);
      break;
    }
    case BrowseKind::kComposers:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=5", device,
                        static_cast<ull>(BrowseU64(item.ComposerPersistentIdentifier)));
      break;
    case BrowseKind::kAlbumsOfComposer:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=2&composerCID=%llu", device, album, cid);
      break;
    case BrowseKind::kArtists: {
      BrowseArtistChoice c = BrowseChooseArtist(item);
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=%u", device, static_cast<ull>(c.id), c.ctype);
      break;
    }
    case BrowseKind::kAlbumsOfArtist:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=2", device, album);
      // Keeps the artist as a filter on the album, so that opening it lists this artist's tracks.
      // For ctype 3 and cid 7 the URL gains albumartistCID=7.
      if (!err) err = BrowseSetU64(url, BrowseArtistKey(p), p.cid);
      if (!err && p.genreCID) err = BrowseSetU64(url, "genreCID", p.genreCID);
      break;
    case BrowseKind::kAlbums:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=2", device, album);
      if (!err && p.genreCID) err = BrowseSetU64(url, "genreCID", p.genreCID);
      if (!err && p.composerCID) err = BrowseSetU64(url, "composerCID", p.composerCID);
      break;
    case BrowseKind::kAlbumTracks:
      err = url->format("iaptrack://%s?cid=%llu&ctype=2&uid=%llu", device, cid, uid);
      break;
    case BrowseKind::kExpansion:
    case BrowseKind::kTracks:
      err = url->format("iaptrack://%s?uid=%llu", device, uid);
      break;
    case BrowseKind::kPlaylists:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=0", device, uid);
      break;
    case BrowseKind::kPlaylistTracks:
      // The uid alone would not tell two occurrences of one track in a playlist apart, so the
      // entry number goes along as cindex.
      err = url->format("iaptrack://%s?cid=%llu&ctype=0&uid=%llu&cindex=%u", device, cid, uid, entry);
      break;
    case BrowseKind::kAudiobooks:
    case BrowseKind::kITunesU:
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=2", device, album);
      break;
    case BrowseKind::kPodcasts:
      // The podcast=1 comes back as p.podcast when the child is browsed, and makes BrowseFillQuery
      // use listing mode 0 in place of 1.
      err = url->format("iap://%s?pid=1&ctx=1&cid=%llu&ctype=2&podcast=1", device, album);
      break;
    case BrowseKind::kGeniusMixes:
      err = url->format("iaptrack://%s?uid=%llu&genius=1", device, uid);
      break;
    case BrowseKind::kITunesRadio:
      err = url->format("iaptrack://%s?uid=%llu&radio=1", device, uid);
      break;
  }
  return err;
}

/// Whether kind's children carry the browse call's "expand".
bool BrowseChildExpands(BrowseKind::Id kind) {
  // BrowseListing asks this for each child after setting "lib". Albums of the plain album list are
  // not among them, although that list offers an "all" entry itself.
  return kind == BrowseKind::kGenres || kind == BrowseKind::kArtistsOfGenre || kind == BrowseKind::kComposers ||
         kind == BrowseKind::kAlbumsOfComposer || kind == BrowseKind::kArtists || kind == BrowseKind::kAlbumsOfArtist;
}

/// The URL of kind's "all" entry (before "lib").
VelmoraError BrowseAllUrl(DaxString* url, const BrowseKind& kind, const DaxIAP2BrowseParameters& p,
                          const char* device) {
  // Type 1 leads the "all" entry to the next level down, type 0 straight to the tracks. In the
  // genre list, type 1 gives ctype=1, the artists; type 0 gives ctype=4 with do_expand=1, which
  // BrowseCategory turns into an expansion.
  const bool next_level = p.expand_type == 1;
  uint32_t ctype = 0;
  bool always_expand = false;
  const char* filter = nullptr;  // the cid as a filter in front of "expand"
  switch (kind.id) {
    case BrowseKind::kGenres: ctype = next_level ? 1 : 4; break;
    // In genre 9, type 0 gives ctype=4&genreCID=9 plus do_expand=1, which lists the genre's
    // tracks. Type 1 gives ctype=2&genreCID=9 without do_expand, which lists its albums.
    case BrowseKind::kArtistsOfGenre: ctype = next_level ? 2 : 4; filter = "genreCID"; break;
    case BrowseKind::kComposers: ctype = next_level ? 2 : 5; break;
    // The level below a composer's or an artist's albums is already the tracks, so do_expand is
    // set whatever the type. With type 1 the ctype is 2 and no cid is given, and BrowseCategory
    // takes that as an expansion too.
    case BrowseKind::kAlbumsOfComposer: ctype = next_level ? 2 : 5; filter = "composerCID"; always_expand = true; break;
    case BrowseKind::kArtists: ctype = next_level ? 2 : 1; break;
    case BrowseKind::kAlbumsOfArtist: ctype = next_level ? 2 : 1; always_expand = true; break;
    // Type 1 leads to ctype 6, the track list, which takes the same URL filters as an expansion
    // and so needs no do_expand.
    case BrowseKind::kAlbums: ctype = next_level ? 6 : 2; break;
    default: return DAXERR_INVALID_ARG;
  }
  VelmoraError err = url->format("iap://%s?pid=1&ctx=1&ctype=%u", device, ctype);
  if (!err && filter) err = BrowseSetU64(url, filter, p.cid);
  if (!err) err = BrowseSetExpand(url, p);
  if (!err && (always_expand || p.expand_type == 0)) err = url->set_url_parameter("do_expand", "1");
  // The artist's cid is passed as a filter and not as "cid", because an expansion looks at the
  // filters only.
  if (!err && kind.id == BrowseKind::kAlbumsOfArtist) err = BrowseSetU64(url, BrowseArtistKey(p), p.cid);
  if (!err && p.genreCID &&
      (kind.id == BrowseKind::kArtists || kind.id == BrowseKind::kAlbumsOfArtist || kind.id == BrowseKind::kAlbums))
    err = BrowseSetU64(url, "genreCID", p.genreCID);
  if (!err && p.composerCID && kind.id == BrowseKind::kAlbums) err = BrowseSetU64(url, "composerCID", p.composerCID);
  return err;
}

// ---- the MMID list ----

/// One value of the input with its position, ordered by value then position.
struct BrowseIdAt {
  uint64_t value;
  uint32_t pos;
};
// A total order: positions differ, so no two elements compare equal and the unstable qsort gives
// one defined result. Comparisons are used in place of a subtraction, which could overflow.
int BrowseCompareIdAt(const void* a, const void* b) {
  const BrowseIdAt& x = *static_cast<const BrowseIdAt*>(a);
  const BrowseIdAt& y = *static_cast<const BrowseIdAt*>(b);
  if (x.value != y.value) return x.value < y.value ? -1 : 1;
  return x.pos < y.pos ? -1 : (x.pos > y.pos ? 1 : 0);
}
// Lets DaxMap order the pairs just as the sorted array is ordered, which the merge in
// BrowseResolve depends on. Construct copies the pair into storage the map provides; copying two
// integers cannot fail.
struct BrowseIdAtKey {
  static int Compare(const BrowseIdAt& a, const BrowseIdAt& b) { return BrowseCompareIdAt(&a, &b); }
  static bool Construct(void* where, const BrowseIdAt& key) {
    new (where) BrowseIdAt(key);
    return true;
  }
};
typedef DaxMap<BrowseIdAt, DaxMapNoValue, BrowseIdAtKey> BrowseMovedSet;
typedef DaxMap<uint64_t> BrowseSeenSet;

/// Result of one attempt at making the values unique.
enum BrowseAttempt { kAttemptDone, kAttemptCollided, kAttemptNoMemory };

/// One attempt with the suffix base: positions holding a value seen before
/// (at a lower position) take the hashes of "<value>.<n>", as the pairwise
/// scan would, found through the sorted positions instead of a scan of
/// every later position. vals starts as the input; sorted is the input
/// ordered by value and position.
BrowseAttempt BrowseResolve(DaxArray<uint64_t>& vals, const DaxArray<BrowseIdAt>& sorted, int32_t base) {
  // For {5, 5, 5} and base 1, position 0 keeps 5, and positions 1 and 2 take the hashes of "5.1"
  // and "5.2". The loop then visits those positions as well, with their new values.
  const uint32_t n = vals.length();
  DaxArray<uint8_t> moved(1024);  // 1: the position no longer holds its input value
  if (moved.resize(n) != DAX_OK) return kAttemptNoMemory;
  memset(moved.data(), 0, n);
  // Needed because sorted keeps describing the input and does not follow the changes. Each moved
  // position has one pair here, holding its current value.
  BrowseMovedSet relocated;  // (value, position) of every moved position
  // Values of the positions the outer loop has finished with. They are not changed again in this
  // attempt, so a new hash must not equal one of them.
  BrowseSeenSet seen;
  DaxArray<uint32_t> later(64);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t v = vals[i];
    // The later positions holding v now, in position order: those still
    // holding their input value, merged with those moved onto v.
    later.clear();
    // Starting at position i + 1 leaves out i itself and all earlier positions, in the array and
    // in the map alike.
    BrowseIdAt from = {v, i + 1};
    // Binary search for the first pair not below from; lo may end at the length, which the loop
    // below tests for.
    uint32_t lo = 0, hi = sorted.length();
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (BrowseCompareIdAt(&sorted[mid], &from) < 0) lo = mid + 1;
      else hi = mid;
    }
    BrowseMovedSet::Node* r = relocated.empty() ? relocated.end() : relocated.LowerBound(from);
    for (;;) {
      while (lo < sorted.length() && sorted[lo].value == v && moved[sorted[lo].pos]) ++lo;
      // The line above has just skipped positions that were moved away from v, so a means a
      // position still holding its input value. The other flag, b, stands for a position that a
      // hash has put onto v.
      const bool a = lo < sorted.length() && sorted[lo].value == v;
      const bool b = r != relocated.end() && r->key.value == v;
      if (!a && !b) break;
      uint32_t pos;
      // The two sources cannot offer the same position, since moved ones are skipped in the array.
      // Taking the lower first keeps position order, and that order decides which repetition gets
      // which suffix.
      if (a && (!b || sorted[lo].pos < r->key.pos)) {
        pos = sorted[lo++].pos;
      } else {
        pos = r->key.pos;
        r = BrowseMovedSet::Next(r);
      }
      // The positions are gathered first and changed afterwards, because the changes below erase
      // and insert nodes of the map that r is walking through.
      if (later.append(pos) != DAX_OK) return kAttemptNoMemory;
    }
    int32_t suffix = base;
    for (uint32_t k = 0; k < later.length(); ++k) {
      const uint32_t j = later[k];
      const uint64_t hash = BrowseRepetitionHash(v, suffix);
      // The hash already belongs to a finished position. The whole attempt is dropped, and
      // GenerateUniqueIDs starts again from the input with another base.
      if (seen.Find(hash) != seen.end()) return kAttemptCollided;
      // A position moved once before still has the pair of its former value. If that stayed, a
      // later search for the old value would find a position that no longer holds it.
      if (moved[j]) {
        BrowseIdAt old = {vals[j], j};
        BrowseMovedSet::Node* node = relocated.Find(old);
        if (node != relocated.end()) relocated.Erase(node);
      }
      moved[j] = 1;
      vals[j] = hash;
      BrowseIdAt now = {hash, j};
      // The former pair of j was just erased, so this pair cannot be there yet; a refused
      // insertion can only mean that no node could be made.
      if (!relocated.FindOrInsert(now).inserted) return kAttemptNoMemory;
      ++suffix;
    }
    // Entered after the repetitions are dealt with, so from here on no hash may take this value.
    BrowseSeenSet::InsertResult in = seen.FindOrInsert(v);
    if (in.node == seen.end()) return kAttemptNoMemory;
  }
  return kAttemptDone;
}

}  // namespace

// Turns one value per child into the folder's MMID list and adds it to the pool, keeping the order
// of the children. The input is left as it is. Nothing is returned: on running out of memory or
// unresolved collisions the key is simply missing from the pool.
void DaxIAP2Device::GenerateUniqueIDs(const DaxArray<uint64_t>& ids, IDaxPool* pool) {
  if (!pool) return;
  DaxArray<uint64_t> vals(1);
  DaxArray<BrowseIdAt> sorted(1);
  // With 16 bytes a pair, the length limit keeps the sorted array below 4 GiB: 0x0FFFFFFF times 16
  // is 0xFFFFFFF0.
  bool usable = ids.length() <= kBrowseMostIds && vals.append(ids.data(), ids.length()) == DAX_OK &&
                sorted.resize(ids.length()) == DAX_OK;
  // A list that is too long or could not be copied is then written like an empty one: just the
  // base value, which is kBrowseNoIdentifier.
  if (!usable) vals.clear();
  for (uint32_t i = 0; i < vals.length(); ++i) sorted[i] = {vals[i], i};
  if (vals.length()) qsort(sorted.data(), vals.length(), sizeof(BrowseIdAt), BrowseCompareIdAt);
  bool repeated = false;
  // In sorted order equal values are neighbours, so one pass finds out whether there is a
  // repetition. Without one the hashing is skipped and the identifiers go out unchanged.
  for (uint32_t i = 1; i < vals.length() && !repeated; ++i) repeated = sorted[i].value == sorted[i - 1].value;
  if (repeated) {
    bool done = false;
    for (int32_t k = 0; k < 5 && !done; ++k) {
      // Every attempt starts from the input again.
      for (uint32_t i = 0; i < vals.length(); ++i) vals[i] = ids[i];
      // The five attempts start their suffixes at 1, 65536, 131071, 196606 and 262141. Another
      // suffix means another text and so another hash for the same repetition.
      BrowseAttempt a = BrowseResolve(vals, sorted, 1 + k * 65535);
      if (a == kAttemptNoMemory) return;
      done = a == kAttemptDone;
    }
    if (!done) {
      DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_INFO,
             "GenerateUniqueIDs() Unable to resolve hash collision in 5 iterations, MMIDs will be disabled");
      return;
    }
  }
  // The smallest value is written first and the others as their distance from it, which keeps the
  // numbers small. {100, 103, 101} becomes 100, 0, 3, 1; a reader adds the first number to each of
  // the rest.
  uint64_t least = vals.length() ? vals[0] : kBrowseNoIdentifier;
  for (uint32_t i = 1; i < vals.length(); ++i)
    if (vals[i] < least) least = vals[i];
  DaxArray<uint8_t> buffer(1024);
  uint8_t code[10];
  // The writer fills code and returns how many of its ten bytes it used. The argument is evaluated
  // before append runs, so the bytes are in place when they are copied.
  if (buffer.append(code, DaxWriteMetaUint64(code, least)) != DAX_OK) return;
  for (uint32_t i = 0; i < vals.length(); ++i)
    if (buffer.append(code, DaxWriteMetaUint64(code, vals[i] - least)) != DAX_OK) return;
  pool->AddData(DAXMETANAME_VFS_UPNP_MMID, 0, buffer.data(), buffer.length(), DAX_POOL_OBJECT);
}

// Accepts a pool from the caller or makes one when *listing is null. After an error a pool made
// here is released and *listing is null again, while a caller's pool stays with the caller and may
// hold the entries written before the error.
VelmoraError DaxIAP2Device::Browse(const char* url, IDaxPool** listing, uint32_t query_id) {
  DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->Browse(%s, query_id=%u)", static_cast<void*>(this),
         url ? url : "", query_id);
  if (!url) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->Browse: No URL provided: %e",
           static_cast<void*>(this), DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  if (!listing) return DAXERR_INVALID_ARG;
  bool made = false;
  if (!*listing) {
    if (DaxCreatePool(listing) != DAX_OK || !*listing) return DAXERR_OUT_OF_MEMORY;
    made = true;
  }
  VelmoraError err = BrowseInto(url, *listing, query_id);
  if (err && made) {
    (*listing)->Release();
    *listing = nullptr;
  }
  return err;
}

// Reads all parameters first, then picks the folder: no pid is the device root, pid=0 the queue,
// pid=1 the library. Below pid=1, no ctx is the audio root, ctx=1 without ctype the list of
// categories, and a ctype one category.
VelmoraError DaxIAP2Device::BrowseInto(const char* text, IDaxPool* pool, uint32_t query_id) {
  DaxString url;
  if (url.assign(text)) return DAXERR_OUT_OF_MEMORY;
  DaxIAP2BrowseParameters p;
  // The numeric getters below are called without looking at their result, so these values are what
  // a parameter missing from the URL amounts to.
  p.index = 0;
  p.count = kBrowseAll;
  p.cid = 0;
  p.ctype = kBrowseNoCategory;
  p.artistCID = p.albumartistCID = p.genreCID = p.composerCID = 0;
  p.do_expand = p.podcast = p.mmidsStale = false;
  p.expand_type = -1;
  p.query_id = query_id;
  url.get_url_parameter_uint("index", &p.index);
  // The URL counts entries from 1, the code from 0: index=11 becomes 10. Both 0 and 1 mean the
  // first entry, and the test keeps 0 from wrapping round.
  if (p.index) --p.index;
  url.get_url_parameter_uint("count", &p.count);
  url.get_url_parameter_uint("ctype", &p.ctype);
  DaxString value;
  struct {
    const char* key;
    uint64_t* field;
  } const numbers[] = {{"cid", &p.cid},
                       {"artistCID", &p.artistCID},
                       {"albumartistCID", &p.albumartistCID},
                       {"genreCID", &p.genreCID},
                       {"composerCID", &p.composerCID}};
  for (const auto& n : numbers)
    if (url.get_url_parameter(n.key, &value) == DAX_OK) *n.field = value.atou64();
  if (url.get_url_parameter("expand", &p.expand) != DAX_OK) p.expand.clear();
  if (!p.expand.empty()) {
    // An "expand" without a type counts as type 0, straight to the tracks. Without an "expand" the
    // type stays -1, which matches neither test in BrowseAllUrl.
    p.expand_type = 0;
    url.get_url_parameter_int("expand_type", &p.expand_type);
  }
  int32_t flag = 0;
  if (url.get_url_parameter_int("do_expand", &flag) == DAX_OK) p.do_expand = flag == 1;
  flag = 0;
  if (url.get_url_parameter_int("podcast", &flag) == DAX_OK) p.podcast = flag == 1;
  // -2 stands for a URL without "mmids": no counter is then reported and no MMID list made. A
  // caller with nothing cached can send -1, which is compared as 0xFFFFFFFF.
  int32_t mmids = -2;
  url.get_url_parameter_int("mmids", &mmids);

  DaxString pid;
  if (url.get_url_parameter("pid", &pid) != DAX_OK) return BrowseDevice(pool, p);
  const bool now_playing = pid.cmp("0") == 0;
  // Another pid succeeds with nothing added to the pool, not even the closing keys.
  if (!now_playing && pid.cmp("1") != 0) return DAX_OK;
  uint32_t counter = 0;
  if (now_playing) {
    // The mutex is only locked when its status is 0; with another status there is no device state
    // to read.
    if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
    // The generation is read under the lock, but the lock is given up before the listing starts,
    // so the queue can change between this counter and the entries.
    pthread_mutex_lock(&m_state_mutex);
    counter = m_queue_generation;
    pthread_mutex_unlock(&m_state_mutex);
  } else {
    // Radio, ctype 11, has the counter of the library of type 2; the other categories have that of
    // type 0. BrowseListing picks the "lib" of its children by the same split.
    counter = GetMediaLibraryUpdateCount(p.ctype == 11 ? 2 : 0);
  }
  // The list counts as stale only if the new counter reached the pool. Otherwise the caller would
  // get an MMID list without knowing which counter it belongs to.
  if (mmids != -2 && pool->AddUint32(DAXMETANAME_VFS_UPNP_UPDATEID, 0, counter) == DAX_OK)
    p.mmidsStale = counter != static_cast<uint32_t>(mmids);
  if (now_playing) return BrowseNowPlaying(pool, p);

  DaxString ctx;
  if (url.get_url_parameter("ctx", &ctx) != DAX_OK) return BrowseAudioVideoHierarchies(pool, p);
  // The value of ctx matters only here. Once a ctype is given, it is enough that ctx is present.
  if (p.ctype == kBrowseNoCategory) return ctx.cmp("1") == 0 ? BrowseHierarchy(pool, p) : DAXERR_INVALID_ARG;
  if (p.ctype > 11) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->BrowseCategory: Unknown collection type detected: %u",
           static_cast<void*>(this), p.ctype);
    return DAXERR_INVALID_ARG;
  }
  return BrowseCategory(pool, p);
}

VelmoraError DaxIAP2Device::BrowseDevice(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  (void)p;
  // Both mutexes are checked before the first key is written, so a device without them gives an
  // error and not half a listing.
  if (m_state_mutex_status != 0 || m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  const char* device = m_url.c_str();
  DaxString name;
  pthread_mutex_lock(&m_state_mutex);
  // Copied because the name is used again for entry 3, after the state mutex has been released.
  VelmoraError err = name.assign(m_name);
  char uuid[32];
  // The identifier is derived from the name alone, so it stays the same from one listing to the
  // next until the name changes. 20 digits, "_iAP2" and the closing zero take 26 of the 32 bytes.
  snprintf(uuid, sizeof uuid, "%llu_iAP2",
           static_cast<unsigned long long>(BrowseFnv1a(m_name.c_str(), m_name.length())));
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_UUID, 0, uuid);
  if (!err && !m_name.empty()) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, 0, m_name.c_str());
  if (!err && !m_language.empty()) err = BrowseAddString(pool, DAXMETANAME_VFS_LANGUAGE, 0, m_language.c_str());
  if (!err && m_time.valid) {
    pool->AddUint64(DAXMETANAME_VFS_IAP2_SECONDS_SINCE_REF, 0, m_time.seconds);
    // Offsets can be negative and the pool takes unsigned values, so they travel as two's
    // complement: -60 becomes 0xFFFFFFC4, and a reader must cast it back to a signed type.
    pool->AddUint32(DAXMETANAME_VFS_IAP2_MINUTES_TZ_OFFSET, 0, static_cast<uint32_t>(static_cast<int32_t>(m_time.zone_offset)));
    pool->AddUint32(DAXMETANAME_VFS_IAP2_MINUTES_DST_OFFSET, 0, static_cast<uint32_t>(static_cast<int32_t>(m_time.dst_offset)));
    // The receipt time goes from time units to milliseconds and then to whole seconds, the
    // fraction being dropped.
    const int64_t ms = m_time.received / DAX_TIME_UNITS_PER_MS;
    pool->AddUint64(DAXMETANAME_VFS_IAP2_TIMEUPDATE_SYSTIME, 0, static_cast<uint64_t>(ms / 1000));
  }
  if (!err && !m_uuid.empty()) pool->AddString(DAXMETANAME_DEVICE_IDENTIFICATION, 0, m_uuid.c_str());
  if (!err && m_carplay_valid) pool->AddUint32(DAXMETANAME_VFS_IAP2_WIRELESS_CARPLAY_STATUS, 0, m_carplay_status);
  if (!err && m_usb_serial_valid)
    pool->AddString(DAXMETANAME_VFS_IAP2_DTIN_USB_SERIAL_NUMBER, 0, m_device_usb_serial.c_str());
  if (!err && m_bt_mac_valid) pool->AddString(DAXMETANAME_VFS_IAP2_DTIN_BLUETOOTH_MAC_ADDR, 0, m_device_bt_mac.c_str());
  if (!err) err = BrowseAddUint32(pool, DAXMETANAME_VFS_MAY_BE_INDEXED, 0, 1);
  if (!err && !m_np_app_name.empty()) pool->AddString(DAXMETANAME_NOWPLAYING_APP_DISPLAY_NAME, 0, m_np_app_name.c_str());
  if (!err && !m_np_bundle_id.empty()) pool->AddString(DAXMETANAME_NOWPLAYING_APP_BUNDLE_NAME, 0, m_np_bundle_id.c_str());
  pthread_mutex_unlock(&m_state_mutex);
  // Tested after the unlock, so that errors from the block above do not leave the state mutex
  // held.
  if (err) return err;

  // Taken only after the state mutex was released; this method does not hold both at once, and so
  // sets no lock order between them.
  pthread_mutex_lock(&m_library_mutex);
  for (uint32_t i = 0; i < m_libraries.length(); ++i) {
    const LibraryEntry& e = m_libraries[i];
    if (!e.info || e.info->Type.Value != 0) continue;
    // The top bit says that the library is hiding remote items. The next one needs browsing to be
    // ready and both low bits of m_library_flags, so flags of 1 or 2 alone do not set it.
    uint32_t flags = e.hiding_remote_items == 1 ? 0x80000000u : 0;
    if (m_browsing_ready && (m_library_flags & 3) == 3) flags |= 0x40000000u;
    pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, 0, flags);
  }
  pthread_mutex_unlock(&m_library_mutex);

  // The difference is cut to 16 bits before it is widened again: a packet length of 2048 gives
  // 2038.
  pool->AddUint32(DAXMETANAME_IAP_OUTGOING_MAX_PAYLOAD_SIZE, 0,
                  static_cast<uint32_t>(static_cast<uint16_t>(m_engine.GetPeerMaxPacketLength() - 10)));
  pool->AddUint32(DAXMETANAME_IAP_LINK_CUMULATIVE_ACK_TIMEOUT, 0, m_engine.GetPeerCumulativeAckTimeout());
  pool->AddUint32(DAXMETANAME_IAP_LINK_RETRANSMISSION_TIMEOUT, 0, m_engine.GetPeerRetransmissionTimeout());
  pool->AddUint32(DAXMETANAME_IAP_LINK_MAX_RETRANSMISSION_COUNT, 0, m_engine.GetPeerMaxRetransmissions());

  // The three fixed entries are the current track, the queue folder and the library folder. The
  // first two share a name and are told apart by their now-playing type, 2 for the track and 1 for
  // the folder.
  DaxString path;
  uint32_t entry = 1;
  err = path.format("iaptrack://%s", device);
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, entry, path.c_str());
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, entry, "NowPlaying");
  if (err) return err;
  pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, GetVfsType(kBrowseNowPlayingTrack));
  pool->AddUint32(DAXMETANAME_VFS_NOWPLAYING_TYPE, entry, 2);
  entry = 2;
  err = path.format("iap://%s?pid=0", device);
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, entry, path.c_str());
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, entry, "NowPlaying");
  if (err) return err;
  pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, GetVfsType(kBrowseFolder));
  pool->AddUint32(DAXMETANAME_VFS_NOWPLAYING_TYPE, entry, 1);
  entry = 3;
  err = path.format("iap://%s?pid=1", device);
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, entry, path.c_str());
  if (!err && !name.empty()) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, entry, name.c_str());
  if (err) return err;
  pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, GetVfsType(kBrowseFolder));
  // The sessions are numbered on from the fixed entries through the pointer. The closing keys use
  // entry as count and total, so it must come back as the number of the last entry added.
  if (m_neap) m_neap->ListSessions(pool, &entry, device);
  BrowseClose(pool, 1, entry, entry);
  return DAX_OK;
}

// Lists a single folder, "Audio", and ignores the page and mmidsStale. Its URL adds ctx=1, which
// leads to BrowseHierarchy on the next call.
VelmoraError DaxIAP2Device::BrowseAudioVideoHierarchies(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->BrowseAudioVideoHierarchies()", self);
  if (m_library_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_library_mutex);
  VelmoraError err = DAX_OK;
  // Unlike the deeper folders, this one reports a library that is not ready as an empty folder and
  // not as an error.
  if (IsCollectionListingReady() != DAX_OK) {
    BrowseClose(pool, 1, 0, 0);
    pthread_mutex_unlock(&m_library_mutex);
    return DAX_OK;
  }
  // Points into m_libraries, so it is valid only while the library mutex is held. The path must be
  // finished before the unlock further down.
  const VelmoraIAPMediaLibraryInformation* local = nullptr;
  for (uint32_t i = 0; !local && i < m_libraries.length(); ++i) {
    const VelmoraIAPMediaLibraryInformation* info = m_libraries[i].info.get();
    if (info && info->Type.Value == 0) local = info;
  }
  if (!local) {
    err = DAXERR_NOT_AVAILABLE;
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR,
           "[0x%p]->BrowseAudioVideoHierarchies: No valid medialibrary ID found: %e", self, err);
    pthread_mutex_unlock(&m_library_mutex);
    return err;
  }
  DaxString path;
  err = path.format("iap://%s?pid=1&ctx=1", m_url.c_str());
  // A library without an identifier text gets an empty "lib", since the parameter cannot be built
  // from a null pointer.
  if (!err) err = path.set_url_parameter("lib", local->UniqueIdentifier.Value ? local->UniqueIdentifier.Value : "");
  if (!err) err = BrowseSetExpand(&path, p);
  pthread_mutex_unlock(&m_library_mutex);
  if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, 1, path.c_str());
  if (err) return err;
  pool->AddString(DAXMETANAME_VFS_NAME, 1, "Audio");
  pool->AddUint32(DAXMETANAME_VFS_TYPE, 1, GetVfsType(kBrowseFolder));
  BrowseClose(pool, 1, 1, 1);
  return DAX_OK;
}

// Asks the client once per category how many items there are and lists the categories that are not
// empty. An error from one query ends the whole listing.
VelmoraError DaxIAP2Device::BrowseHierarchy(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  void* self = static_cast<void*>(this);
  if (IsCollectionListingReady() == kBrowseNotReady) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s: iAP2 device browsing is not available", self,
           "BrowseHierarchy");
    return kBrowseNotReady;
  }
  DaxString lib;
  if (GetMediaLibraryUID(0, &lib) != DAX_OK) lib.clear();
  DaxArray<uint64_t> ids(1);
  uint32_t children = 0;
  for (uint32_t ctype = 0; ctype <= 11; ++ctype) {
    if (ctype == 3) continue;  // album artists are reached through the artists
    VelmoraIAPCollectionListingRequest q;
    memset(&q, 0, sizeof q);
    q.Kind = ctype;
    q.StartIndex = 1;
    // Only the total is of interest, so a single item is asked for and no properties. The list
    // lives in its own block and is gone before the entry is written.
    q.Limit = 1;
    q.Options = 0;
    q.QueryIdentifier = p.query_id;
    uint64_t total = 0;
    VelmoraError err;
    {
      DaxIAP2MediaItemList items;
      err = GetCollectionListing(q, &items, &total);
    }
    if (err) {
      DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: GetCollectionListing returned %e", self,
             "BrowseHierarchy", err);
      return err;
    }
    if (!total) continue;
    // Numbers are given only to categories that are listed, so they have no gaps. If there are
    // playlists and albums but no artists, Playlists is entry 1 and Albums entry 2.
    const uint32_t entry = ++children;
    DaxString path;
    err = path.format("iap://%s?pid=1&ctx=1&ctype=%d", m_url.c_str(), static_cast<int>(ctype));
    if (!err && ctype == 6) err = path.set_url_parameter("lib", lib.c_str());
    // Only categories 1 to 5 have levels below them where an "all" entry can appear; the others do
    // not need the caller's text.
    if (!err && ctype >= 1 && ctype <= 5) err = BrowseSetExpand(&path, p);
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, entry, path.c_str());
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, entry, kBrowseCategoryNames[ctype]);
    if (err) return err;
    pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, GetVfsType(kBrowseFolder));
    // The category number serves as the MMID value, plus one so that Playlists does not become 0.
    if (p.mmidsStale && ids.append(static_cast<uint64_t>(ctype) + 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  }
  if (p.mmidsStale) GenerateUniqueIDs(ids, pool);
  BrowseClose(pool, 1, p.mmidsStale ? 0 : children, children);
  return DAX_OK;
}

// Chooses the listing from ctype, cid and do_expand. ctype=4 alone lists the genres, with cid=9
// the artists of genre 9, and with do_expand=1 the tracks that the filters select.
VelmoraError DaxIAP2Device::BrowseCategory(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  void* self = static_cast<void*>(this);
  if (IsCollectionListingReady() == kBrowseNotReady) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->%s: iAP2 device browsing is not available", self,
           "BrowseCategory");
    return kBrowseNotReady;
  }
  BrowseKind::Id kind;
  switch (p.ctype) {
    case 0: kind = p.cid ? BrowseKind::kPlaylistTracks : BrowseKind::kPlaylists; break;
    // Without a cid both lead to the same list of artists; with one, the ctype decides in
    // BrowseFillQuery which slot the cid goes into.
    case 1:
    case 3:
      kind = p.do_expand ? BrowseKind::kExpansion : (p.cid ? BrowseKind::kAlbumsOfArtist : BrowseKind::kArtists);
      break;
    case 2:
      // For albums the cid wins over do_expand, the other way round from artists, genres and
      // composers: an album with a cid is listed as its tracks in either case.
      kind = !p.cid && p.do_expand ? BrowseKind::kExpansion : (p.cid ? BrowseKind::kAlbumTracks : BrowseKind::kAlbums);
      break;
    case 4:
      kind = p.do_expand ? BrowseKind::kExpansion : (p.cid ? BrowseKind::kArtistsOfGenre : BrowseKind::kGenres);
      break;
    case 5:
      kind = p.do_expand ? BrowseKind::kExpansion : (p.cid ? BrowseKind::kAlbumsOfComposer : BrowseKind::kComposers);
      break;
    case 6: kind = BrowseKind::kTracks; break;
    case 7: kind = BrowseKind::kAudiobooks; break;
    case 8: kind = BrowseKind::kPodcasts; break;
    case 9: kind = BrowseKind::kGeniusMixes; break;
    case 10: kind = BrowseKind::kITunesU; break;
    case 11: kind = BrowseKind::kITunesRadio; break;
    default:
      DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR,
             "[0x%p]->BrowseCategory: Unknown collection type detected: %u", self, p.ctype);
      return DAXERR_INVALID_ARG;
  }
  // Valid only as long as the table has its rows in the order of the enumeration.
  const BrowseKind& row = kBrowseKinds[kind];
  // Categories from 6 up have no level that is opened by ctype and cid, so a cid here means a
  // malformed URL.
  if (p.ctype >= 6 && p.cid) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Called without valid CID: %e", self, row.name,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  return BrowseListing(pool, p, row);
}

// One routine for all category and collection folders: check the filters, build the query, fetch,
// then write either the MMID list or the page of children. Errors after the fetch can leave
// entries in the pool without closing keys.
VelmoraError DaxIAP2Device::BrowseListing(IDaxPool* pool, const DaxIAP2BrowseParameters& p, const BrowseKind& kind) {
  void* self = static_cast<void*>(this);
  const bool any_filter = p.artistCID || p.albumartistCID || p.genreCID || p.composerCID;
  bool refused = false;
  // These kinds do not put the refused filters into their query. Carrying on would return a list
  // wider than the URL asked for, so the call fails instead.
  switch (kind.id) {
    case BrowseKind::kGenres:
    case BrowseKind::kArtistsOfGenre:
    case BrowseKind::kComposers:
    case BrowseKind::kAlbumsOfComposer:
    case BrowseKind::kAudiobooks:
    case BrowseKind::kPodcasts:
    case BrowseKind::kGeniusMixes:
    case BrowseKind::kITunesU:
    case BrowseKind::kITunesRadio:
      refused = any_filter;
      break;
    case BrowseKind::kArtists:
    case BrowseKind::kAlbumsOfArtist:
      // genreCID is left out of this test because both kinds do apply it.
      refused = p.artistCID || p.albumartistCID || p.composerCID;
      break;
    default:
      break;
  }
  if (refused) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Invalid CIDs set: %e", self, kind.name,
           DAXERR_INVALID_ARG);
    return DAXERR_INVALID_ARG;
  }
  const bool mmid = p.mmidsStale;
  // The "all" entry takes position 1 of the folder and pushes the client's items back by one, also
  // on pages where it does not appear itself. The numbers below are corrected for that.
  const bool with_all = kind.offers_all && !p.expand.empty();
  VelmoraIAPCollectionListingRequest q;
  memset(&q, 0, sizeof q);
  q.Kind = kind.type;
  BrowseFillQuery(&q, kind, p);
  q.QueryIdentifier = p.query_id;
  q.Options = mmid ? kind.mmid_properties : kind.properties;
  if (mmid) {
    // MMIDs are made for everything to the end of the folder, whatever the page size. Some kinds
    // start at the requested index, the others at the first item.
    q.StartIndex = kind.mmid_from_page ? p.index : 0;
    q.Limit = kBrowseAll;
  } else {
    q.StartIndex = p.index;
    q.Limit = p.count;
    if (with_all) {
      // With an "all" entry and pages of 20, index 0 asks the client for items 0 to 18 and adds
      // "all" in front. Index 20 asks from item 19 on, which becomes entry 21, so nothing is
      // skipped or doubled.
      if (p.index > 0) q.StartIndex = p.index - 1;
      else if (p.count != kBrowseAll && p.count > 0) q.Limit = p.count - 1;
    }
  }
  DaxIAP2MediaItemList items;
  uint64_t total = 0;
  VelmoraError err = GetCollectionListing(q, &items, &total);
  if (err) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: GetCollectionListing returned %e", self,
           kind.name, err);
    return err;
  }
  // A reference into items, which owns the item texts. The names used below point there too, so
  // items must outlive the loop.
  const DaxArray<VelmoraIAPMediaItem>& got = items.Items();
  // The client counts in 64 bits and the pool key holds 32. The "all" entry counts as a child: 30
  // genres give a total of 31.
  const uint32_t shown_total = static_cast<uint32_t>(total > 0xFFFFFFFFull ? 0xFFFFFFFFull : total) + (with_all ? 1 : 0);
  // The two differ only for an MMID answer, where an expansion starts its query at 0 and so
  // reports index 1 whatever page was asked for.
  const uint32_t first_index = kind.id == BrowseKind::kExpansion ? q.StartIndex + 1 : p.index + 1;
  if (mmid) {
    DaxArray<uint64_t> ids(1);
    // Room for the whole folder at once: growing by one value a child
    // would copy the list once per child.
    if (ids.reserve(got.length() + 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    // The "all" entry has no identifier of its own and is given 1. It must come first, as in the
    // children's order, since values are matched to children by position.
    if (with_all && ids.append(1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < got.length(); ++i) {
      uint64_t value = 0;
      const char* name = nullptr;
      BrowseChildOf(kind.id, got[i], &value, &name);
      if (ids.append(value) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
    }
    GenerateUniqueIDs(ids, pool);
    BrowseClose(pool, first_index, 0, shown_total);
    return DAX_OK;
  }

  DaxString lib;
  // A library identifier that cannot be had is no error: the children then carry an empty "lib".
  if (GetMediaLibraryUID(kind.id == BrowseKind::kITunesRadio ? 2 : 0, &lib) != DAX_OK) lib.clear();
  const char* device = m_url.c_str();
  DaxString path;
  uint32_t written = 0;
  uint32_t entry = q.StartIndex + 1;
  // The entry belongs to the first page only. StartIndex is 0 there, so entry is 1, and its name
  // is the caller's "expand" text.
  if (with_all && p.index == 0) {
    err = BrowseAllUrl(&path, kind, p, device);
    if (!err) err = path.set_url_parameter("lib", lib.c_str());
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, entry, path.c_str());
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, entry, p.expand.c_str());
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_GROUP_NAME, entry, kind.group);
    if (err) return err;
    pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, GetVfsType(kBrowseAllEntry));
    ++written;
  }
  for (uint32_t i = 0; i < got.length(); ++i) {
    const VelmoraIAPMediaItem& item = got[i];
    // The same numbering on every page: with "all" and StartIndex 19, the first item is 19 + 1 + 0
    // + 1 = 21, which is p.index + 1.
    entry = q.StartIndex + 1 + i + (with_all ? 1 : 0);
    uint64_t value = 0;
    const char* name = nullptr;
    BrowseChildOf(kind.id, item, &value, &name);
    err = BrowseChildUrl(&path, kind, p, device, item, entry);
    if (!err) err = path.set_url_parameter("lib", lib.c_str());
    if (!err && BrowseChildExpands(kind.id)) err = BrowseSetExpand(&path, p);
    if (err) return err;
    // Tracks, mixes and radio entries carry their identifier as a key, and so do playlists,
    // although they are folders. Playlists write it before the path and the others after the group
    // name, hence the two tests below.
    const bool has_uid = kind.base_type != kBrowseFolder || kind.id == BrowseKind::kPlaylists;
    if (kind.id == BrowseKind::kPlaylists) err = BrowseAddUint64(pool, DAXMETANAME_VFS_IAP_UID, entry, value);
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, entry, path.c_str());
    // A missing or empty name leaves the key out, and the entry still counts.
    if (!err && name && *name) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, entry, name);
    if (!err && kind.id == BrowseKind::kPlaylistTracks) {
      // A title that is the identifier in decimal: the client knew no more.
      uint32_t flags = 0;
      if (item.PersistentIdentifier.Present && item.Title.Present && item.Title.Value) {
        DaxString title;
        if (title.assign(item.Title.Value) == DAX_OK && title.atou64() == item.PersistentIdentifier.Value)
          flags = kBrowseOnlyIdentifier;
      }
      err = BrowseAddUint32(pool, DAXMETANAME_VFS_IAP_FLAGS, entry, flags);
    }
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_GROUP_NAME, entry, kind.group);
    if (!err && has_uid && kind.id != BrowseKind::kPlaylists)
      err = BrowseAddUint64(pool, DAXMETANAME_VFS_IAP_UID, entry, value);
    if (err) return err;
    pool->AddUint32(DAXMETANAME_VFS_TYPE, entry, GetVfsType(kind.base_type));
    ++written;
  }
  BrowseClose(pool, first_index, written, shown_total);
  return DAX_OK;
}

// ---- the playback queue ----

namespace {

/// The page of a queue of n for a 0-based index and a count; true when the
/// page restarts from the first position (an index past the end). Sums in
/// 64 bits: with the count "all" an index past the end must not wrap round
/// to a page beyond the queue.
bool BrowseQueuePage(uint32_t n, uint32_t* index, uint32_t* count) {
  // What is left of the queue from the index on, cut to the requested count. In a queue of 10,
  // index 4 with count 20 leaves 6.
  uint32_t c = *index <= n ? n - *index : 0;
  if (*count < c) c = *count;
  // Index 12 with count 5 in a queue of 10 becomes index 0 with count 5. Index 10 is not past the
  // end and gives an empty page at its own place.
  if (*index > n || static_cast<uint64_t>(*index) + c > n) {
    *count = n < *count ? n : *count;
    *index = 0;
    return true;
  }
  *count = c;
  return false;
}

/// The start of a queue listing of n positions, with the device's state
/// mutex held: for an empty queue the mutex is released, the empty listing
/// closed and false returned; else the page is in *index and *count, the
/// pool reset first when the page restarts.
bool BrowseQueueStart(IDaxPool* pool, void* self, const char* listing, pthread_mutex_t* mutex, uint32_t n,
                      const DaxIAP2BrowseParameters& p, uint32_t* index, uint32_t* count) {
  // Tested again under this lock although BrowseNowPlaying saw a queue: it released the mutex in
  // between, and the queue may have been emptied since. After a false result the caller must
  // return without unlocking; after true it still holds the mutex.
  if (!n) {
    pthread_mutex_unlock(mutex);
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s: NowPlaying Playlist is empty!", self, listing);
    BrowseClose(pool, 1, 0, 0);
    return false;
  }
  *index = p.index;
  *count = p.count;
  if (BrowseQueuePage(n, index, count)) pool->ResetItems();
  return true;
}

/// A copy of the queue that could not be made: the mutex released, 12.
VelmoraError BrowseQueueNoMemory(void* self, const char* listing, pthread_mutex_t* mutex, const char* what) {
  // The caller has to return straight away with this result, as it no longer holds the mutex.
  pthread_mutex_unlock(mutex);
  DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_ERROR, "[0x%p]->%s: Error allocating resources for %s", self, listing,
         what);
  return DAXERR_OUT_OF_MEMORY;
}

}  // namespace

// Picks the source of the queue: full items when the device sent them, else the bare identifiers,
// which need a library lookup each. A queue that is empty or not available is an empty listing and
// not an error.
VelmoraError DaxIAP2Device::BrowseNowPlaying(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_DEBUG, "[0x%p]->BrowseNowPlaying()", self);
  if (m_state_mutex_status != 0) return DAXERR_NOT_CONNECTED;
  pthread_mutex_lock(&m_state_mutex);
  const bool available = m_queue_list_available;
  // Only the lengths are taken here. The mutex is released again because both list methods lock it
  // themselves.
  const uint32_t items = m_queue_items.length();
  const uint32_t uids = m_queue_uids.length();
  pthread_mutex_unlock(&m_state_mutex);
  if (!available) {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s: NowPlaying Playlist is not available!", self,
           "BrowseNowPlaying");
  } else if (items) {
    return BrowseNowPlayingItemList(pool, p);
  } else if (uids) {
    return BrowseNowPlayingUIDList(pool, p);
  } else {
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s: NowPlaying Playlist is empty!", self,
           "BrowseNowPlaying");
  }
  BrowseClose(pool, 1, 0, 0);
  return DAX_OK;
}

// Lists the queue from the items held in the device. The state mutex stays locked through the
// loop, since titles are passed to the pool straight from m_queue_items.
VelmoraError DaxIAP2Device::BrowseNowPlayingItemList(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->BrowseNowPlayingItemList()", self);
  pthread_mutex_lock(&m_state_mutex);
  const uint32_t n = m_queue_items.length();
  uint32_t index = 0, count = 0;
  if (!BrowseQueueStart(pool, self, "BrowseNowPlayingItemList", &m_state_mutex, n, p, &index, &count)) return DAX_OK;
  if (p.mmidsStale) {
    DaxArray<uint64_t> all(1);
    if (all.resize(n) != DAX_OK)
      return BrowseQueueNoMemory(self, "BrowseNowPlayingItemList", &m_state_mutex, "all_uuids");
    // The list covers the whole queue, not just the page, and the page is still written after it.
    // Items without identifier all get the same value here; GenerateUniqueIDs then gives the
    // repetitions values of their own.
    for (uint32_t i = 0; i < n; ++i)
      all[i] = m_queue_items[i].PersistentIdentifier.Present ? m_queue_items[i].PersistentIdentifier.Value
                                                             : kBrowseNoIdentifier;
    GenerateUniqueIDs(all, pool);
  }
  const char* device = m_url.c_str();
  DaxString path;
  VelmoraError err = DAX_OK;
  for (uint32_t k = 0; k < count && !err; ++k) {
    // Positions count from 1 over the whole queue, in the entry number and in the URL's idx alike:
    // index 20 starts with position 21.
    const uint32_t position = index + 1 + k;
    const VelmoraIAPMediaItem& item = m_queue_items[position - 1];
    if (item.PersistentIdentifier.Present)
      err = path.format("iaptrack://%s?pid=0&idx=%u&uid=%llu", device, position,
                        static_cast<unsigned long long>(item.PersistentIdentifier.Value));
    else
      err = path.format("iaptrack://%s?pid=0&idx=%u", device, position);
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, position, path.c_str());
    if (!err && item.Title.Present && item.Title.Value && *item.Title.Value)
      err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, position, item.Title.Value);
    // Leaves the loop rather than the method, so that the unlock below is reached.
    if (err) break;
    if (item.PersistentIdentifier.Present)
      pool->AddUint64(DAXMETANAME_VFS_IAP_UID, position, item.PersistentIdentifier.Value);
    pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, position, 0);
    pool->AddUint32(DAXMETANAME_VFS_TYPE, position, GetVfsType(kBrowseTrack));
  }
  pthread_mutex_unlock(&m_state_mutex);
  if (err) return err;
  BrowseClose(pool, index + 1, count, n);
  return DAX_OK;
}

// Lists the queue when only identifiers are known, looking up each title in the library. An
// identifier that cannot be looked up is listed under its number, so the entry is kept and the
// numbering has no gap.
VelmoraError DaxIAP2Device::BrowseNowPlayingUIDList(IDaxPool* pool, const DaxIAP2BrowseParameters& p) {
  void* self = static_cast<void*>(this);
  DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_TRACE, "[0x%p]->BrowseNowPlayingUIDList()", self);
  pthread_mutex_lock(&m_state_mutex);
  const uint32_t n = m_queue_uids.length();
  uint32_t index = 0, count = 0;
  if (!BrowseQueueStart(pool, self, "BrowseNowPlayingUIDList", &m_state_mutex, n, p, &index, &count)) return DAX_OK;
  // The page is copied so that the state mutex can be released before the lookups, and the device
  // can go on updating its queue meanwhile.
  DaxArray<uint64_t> page(1);
  if (page.append(m_queue_uids.data() + index, count) != DAX_OK)
    return BrowseQueueNoMemory(self, "BrowseNowPlayingUIDList", &m_state_mutex, "local_uuids");
  // Works on the full queue in the device, not on the copied page, and so has to come before the
  // unlock.
  if (p.mmidsStale) GenerateUniqueIDs(m_queue_uids, pool);
  pthread_mutex_unlock(&m_state_mutex);

  pthread_mutex_lock(&m_library_mutex);
  const bool ready = m_browsing_ready;
  pthread_mutex_unlock(&m_library_mutex);
  // Only worth a message: the lookups are made anyway, and titles the library does not have yet
  // fall back to numbers.
  if (!ready)
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_INFO,
           "[0x%p]->%s: MediaLibraryUpdates not yet finished: Incomplete metadata may occur", self,
           "BrowseNowPlayingUIDList");
  const char* device = m_url.c_str();
  DaxString path;
  uint32_t unknown = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t position = index + 1 + k;
    const uint64_t uid = page[k];
    VelmoraError err = path.format("iaptrack://%s?uid=%llu", device, static_cast<unsigned long long>(uid));
    if (!err) err = BrowseAddString(pool, DAXMETANAME_VFS_PATH, position, path.c_str());
    if (err) return err;
    DaxIAP2MediaItemList found;
    err = GetMediaItem(uid, &found);
    DaxString name;
    uint32_t flags = 0;
    if (err == DAX_OK) {
      // Keeps the access to the first item below from reading an empty list.
      if (!found.Items().length()) return DAXERR_OUT_OF_MEMORY;
      const VelmoraIAPMediaItem& item = found.Items()[0];
      if (item.Title.Present && item.Title.Value) err = name.assign(item.Title.Value);
    } else if (err == kBrowseNoService || err == DAXERR_NOT_CONNECTED || err == DAXERR_NOT_FOUND) {
      // Only items the library does not know are counted for the closing message, not those missed
      // because the service or connection was absent.
      if (err == DAXERR_NOT_FOUND) ++unknown;
      err = name.format("%llu", static_cast<unsigned long long>(uid));
      flags = kBrowseOnlyIdentifier;
    }
    // An item that was found but has no title is listed without a name and without the flag.
    if (!err && !name.empty()) err = BrowseAddString(pool, DAXMETANAME_VFS_NAME, position, name.c_str());
    if (err) return err;
    pool->AddUint64(DAXMETANAME_VFS_IAP_UID, position, uid);
    pool->AddUint32(DAXMETANAME_VFS_IAP_FLAGS, position, flags);
    pool->AddUint32(DAXMETANAME_VFS_TYPE, position, GetVfsType(kBrowseTrack));
  }
  if (unknown)
    DAXLOG(s_iap2_browser_log, DaxLogEx::LEVEL_INFO, "[0x%p]->%s: %u items not found in database, only UIDs available",
           self, "BrowseNowPlayingUIDList", unknown);
  BrowseClose(pool, index + 1, count, n);
  return DAX_OK;
}
