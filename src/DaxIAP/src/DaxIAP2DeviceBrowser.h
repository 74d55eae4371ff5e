#ifndef DAX_IAP2_DEVICE_BROWSER_H
#define DAX_IAP2_DEVICE_BROWSER_H

#include <stdint.h>

#include "DaxString.h"

/// A folder URL of the "iap" scheme as Browse reads it (one per call).
struct DaxIAP2BrowseParameters {
  uint32_t index;  ///< 0-based position of the first child wanted
  uint32_t count;  ///< most children wanted; 0xFFFFFFFF all
  uint64_t cid;    ///< collection listed; 0 none
  uint32_t ctype;  ///< category code; 0xFFFFFFFF none
  uint64_t artistCID;
  uint64_t albumartistCID;
  uint64_t genreCID;
  uint64_t composerCID;
  DaxString expand;  ///< name of the "all" entry; empty: none
  bool do_expand;
  bool podcast;
  int32_t expand_type;  ///< -1 without expand
  uint32_t query_id;
  bool mmidsStale;  ///< the caller's MMID list is stale: MMID mode
};

/// The listings of the categories and collections, as Browse's listing
/// runner knows them (one row each).
struct DaxIAP2ListingKind {
  enum Id : uint32_t {
    kGenres,
    kArtistsOfGenre,
    kComposers,
    kAlbumsOfComposer,
    kArtists,
    kAlbumsOfArtist,
    kAlbums,
    kAlbumTracks,
    kExpansion,
    kTracks,
    kPlaylists,
    kPlaylistTracks,
    kAudiobooks,
    kPodcasts,
    kGeniusMixes,
    kITunesU,
    kITunesRadio,
  };
  Id id;
  const char* name;       ///< the listing's name in log lines
  uint32_t type;          ///< category code asked for
  uint64_t mmid_properties;
  uint64_t properties;
  bool mmid_from_page;    ///< MMID mode asks from the page start (else from 0)
  bool offers_all;        ///< an "all" entry when "expand" is given
  uint32_t base_type;     ///< VFS type of a child
  const char* group;
};

#endif  // DAX_IAP2_DEVICE_BROWSER_H
