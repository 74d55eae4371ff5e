#ifndef DAX_CLOUD_CACHE_ITEM_H
#define DAX_CLOUD_CACHE_ITEM_H

#include "CacheInfo.h"
#include "DaxSharedPtr.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"

/// One track the cache knows: the database's row, the storage's map value.
/// Shared through dax::shared_ptr; the storage's mutex guards the fields of
/// the items in its maps.
class CacheItem {
 public:
  CacheItem() {}
  CacheItem(const CacheItem&) = delete;
  CacheItem& operator=(const CacheItem&) = delete;

  /// Fills the item from a database row (null texts read as ""); the
  /// cache-info text is parsed as CacheInfo::ReadFromString: 0 or 12.
  VelmoraError InitFromRow(const char* uid, const char* remoteurl, uint64_t atime, uint64_t expires,
                           const char* serviceid, const char* userid, const char* playerparams,
                           const char* cacheinfo, const char* options);
  /// Fills the item from a URL's query ("cacheuid", "cacheinfo",
  /// "playerparams", "service", "user", "remoteurl"; absent ones empty):
  /// atime is now, expires atime + 60 x lifetime (the product modulo 2^32).
  /// 0 or 12.
  VelmoraError InitFromUrl(const DaxString& url);
  /// Sets expires from atime and the lifetime, as InitFromUrl does.
  void SetExpiryFromLifetime();
  /// Copies every field of other but its expiry and track: 0 or 12 (then
  /// some texts may already be copied).
  VelmoraError UpdateFrom(const CacheItem& other);
  /// Holds a copy of track (the old reference dropped).
  void AttachTrack(const dax::shared_ptr<dax::trackstorage::Track>& t) { track = t; }
  /// "?cache_uid=<uid>" into out: 0 or 12.
  VelmoraError FormatCacheUidQuery(DaxString* out) const;
  /// The cache-info text ("" for mode 0) into out: 0 or 12.
  VelmoraError CacheInfoText(DaxString* out) const { return cacheInfo.WriteToString(out); }

  DaxString uid;
  DaxString remoteurl;
  uint64_t atime = 0;
  uint64_t expires = 0;
  DaxString playerparams;
  DaxString serviceid;
  DaxString userid;
  DaxCloudCommon::CacheInfo cacheInfo;
  DaxString options;
  dax::shared_ptr<dax::trackstorage::Track> track;
};

typedef dax::shared_ptr<CacheItem> CacheItemRef;

#endif  // DAX_CLOUD_CACHE_ITEM_H
