#ifndef TRACK_CACHE_UTILS_H
#define TRACK_CACHE_UTILS_H

#include "DaxString.h"

/// Flag of a track-cache VFS request: serve cached bytes only, never fetch.
#define DAX_TRACKCACHE_CACHE_ONLY 0x200000u

namespace TrackCacheUtils {

/// The URL of the engine's proxy VFS for a resource of the track cache:
/// "trackcache://cache?uid=<uid>&resourceid=<id>&remoteurl=<url>&clientid=<id>&type=<type>"
/// (values escaped; empty ones written empty). 0 or 12.
DAX_API VelmoraError GetTrackCacheUrl(const DaxString& uid, const DaxString& resource_id, const DaxString& remote_url,
                                      const DaxString& client_id, const DaxString& type, DaxString* out);

}  // namespace TrackCacheUtils

#endif  // TRACK_CACHE_UTILS_H
