#ifndef DAX_CLOUD_CACHE_SERVER_LISTS_H
#define DAX_CLOUD_CACHE_SERVER_LISTS_H

#include "DaxArray.h"
#include "DaxCloudCacheStorage.h"
#include "DaxMap.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"

// The request lists the cache server's resource actions read from their
// Request argument: "<list><item>…</item>…</list>", read with
// DaxXmlDocument (no DOCTYPE, 1 MiB); in an item the first element of each
// name counts.

namespace cloudcache_lists {

/// One item of a track request list.
struct TrackRequestRecord {
  DaxString uid;
  DaxString resource_id;
  DaxString tag;
  DaxString remote_url;
};

/// Resource ids, each once.
typedef DaxMap<DaxString> ResourceIdSet;

/// CacheUID, ResourceID, Tag, RemoteURL per item (missing ones empty); a
/// text that is no list gives an empty list: 0 or 12.
VelmoraError ParseTrackRequestList(const DaxString& text, DaxArray<TrackRequestRecord>* out);
/// ResourceID and Range (a byte-range text; its first range) required, Tag
/// optional: 0; 11 no list or an item without them; the range reader's
/// error; 12. On failure *out is unchanged.
VelmoraError ParseResourceRequestList(const DaxString& text, DaxArray<ResourceRequest>* out);
/// ResourceID required: 0; 11; 12. On failure *out is empty.
VelmoraError ParseResourceIdList(const DaxString& text, ResourceIdSet* out);
/// ResourceID and RemoteURL required and not empty, the last of a repeated
/// id winning: 0; 11; 12. On failure *out is empty.
VelmoraError ParseResourceUrlList(const DaxString& text, ResourceItemMap* out);

}  // namespace cloudcache_lists

#endif  // DAX_CLOUD_CACHE_SERVER_LISTS_H
