/*
 * Fills a cache item from stored column values, from the parameters of a URL or from another item,
 * and builds the query that names it. A row brings its own access and expiry times, while a URL
 * load takes the current time and derives the expiry from the parsed lifetime.
 */
#include "CacheItem.h"

#include "DaxClock.h"

namespace {

// A missing parameter becomes an empty text; other errors are passed on.
VelmoraError CacheItemParameter(const DaxString& url, const char* key, DaxString* out) {
  VelmoraError err = url.get_url_parameter(key, out);
  if (err == DAXERR_NOT_FOUND) return out->assign("");
  return err;
}

}  // namespace

// Null columns count as empty. The first failed copy ends the chain: earlier texts are then
// already replaced, but times and cacheInfo are still the old ones.
VelmoraError CacheItem::InitFromRow(const char* uid_text, const char* remoteurl_text, uint64_t atime_value,
                                    uint64_t expires_value, const char* serviceid_text, const char* userid_text,
                                    const char* playerparams_text, const char* cacheinfo_text,
                                    const char* options_text) {
  VelmoraError err = uid.assign(uid_text ? uid_text : "");
  if (!err) err = remoteurl.assign(remoteurl_text ? remoteurl_text : "");
  if (!err) err = serviceid.assign(serviceid_text ? serviceid_text : "");
  if (!err) err = userid.assign(userid_text ? userid_text : "");
  if (!err) err = playerparams.assign(playerparams_text ? playerparams_text : "");
  if (!err) err = options.assign(options_text ? options_text : "");
  if (err) return err;
  atime = atime_value;
  expires = expires_value;
  // Reset first, because ReadFromString can return without touching prefetchLimit.
  cacheInfo = DaxCloudCommon::CacheInfo();
  cacheInfo.ReadFromString(cacheinfo_text ? cacheinfo_text : "");
  return DAX_OK;
}

VelmoraError CacheItem::InitFromUrl(const DaxString& url) {
  DaxString info;
  VelmoraError err = CacheItemParameter(url, "cacheuid", &uid);
  if (!err) err = CacheItemParameter(url, "cacheinfo", &info);
  if (!err) err = CacheItemParameter(url, "playerparams", &playerparams);
  if (!err) err = CacheItemParameter(url, "service", &serviceid);
  if (!err) err = CacheItemParameter(url, "user", &userid);
  if (!err) err = CacheItemParameter(url, "remoteurl", &remoteurl);
  if (!err) err = options.assign("");
  if (err) return err;
  cacheInfo = DaxCloudCommon::CacheInfo();
  cacheInfo.ReadFromString(info.c_str());
  atime = DaxRealTimeSeconds();
  // Has to follow the two steps above, as it reads both atime and the lifetime.
  SetExpiryFromLifetime();
  return DAX_OK;
}

// A lifetime of 1440 minutes adds 86400 seconds; 71582789 minutes wrap and add only 44.
void CacheItem::SetExpiryFromLifetime() {
  // The lifetime in seconds wraps at 32 bits, as the stored rows always had it.
  expires = atime + static_cast<uint32_t>(60u * cacheInfo.lifetimeMinutes);
}

// Leaves expires as it was; it matches the new atime and lifetime only after
// SetExpiryFromLifetime.
VelmoraError CacheItem::UpdateFrom(const CacheItem& other) {
  if (&other == this) return DAX_OK;
  VelmoraError err = uid.assign(other.uid);
  if (!err) err = remoteurl.assign(other.remoteurl);
  if (!err) err = serviceid.assign(other.serviceid);
  if (!err) err = userid.assign(other.userid);
  if (!err) err = playerparams.assign(other.playerparams);
  if (!err) err = options.assign(other.options);
  if (err) return err;
  atime = other.atime;
  cacheInfo = other.cacheInfo;
  return DAX_OK;
}

VelmoraError CacheItem::FormatCacheUidQuery(DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  // The uid is a URL parameter's value here: a "&" or "=" in it must not
  // end it or start another one.
  DaxString escaped;
  // Escapes a copy, so that uid itself keeps its plain form.
  VelmoraError err = escaped.assign(uid);
  if (!err) err = escaped.url_escape();
  return err ? err : out->format("?cache_uid=%s", escaped.c_str());
}
