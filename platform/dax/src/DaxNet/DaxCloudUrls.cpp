// The two URLs of the track cache the engine reads from its callers: the
// player's track URL and the cache client's "cloudcache://" URL.

#include "DaxCloudUrls.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <string.h>

#include <new>

VelmoraError DaxReadTrackUrl(const char* url, std::map<std::string, std::string>* values) {
  if (!url || !values) return DAXERR_INVALID_ARG;
  try {
    Poco::URI uri(url);
    // Only the cache's own track URLs: anything else would reach the cache
    // as an UpsertTrack of whatever its query happens to hold.
    if (uri.getScheme() != "cloudtrack") return DAXERR_INVALID_ARG;
    for (const auto& pair : uri.getQueryParameters()) values->emplace(pair.first, pair.second);
  } catch (const Poco::Exception&) {
    return DAXERR_INVALID_ARG;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxReadCacheUrl(const char* url, std::string* http_url, DaxSocketAddress* address, DaxString* host,
                             DaxString* path) {
  static const char kCacheScheme[] = "cloudcache://";
  if (!url || strncmp(url, kCacheScheme, sizeof(kCacheScheme) - 1) != 0) return DAXERR_NOT_CONNECTED;
  try {
    *http_url = std::string("http://") + (url + sizeof(kCacheScheme) - 1);
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  if (DaxHTTPConnectionTracker::DecodeURL(http_url->c_str(), address, host, path)) return DAXERR_NOT_CONNECTED;
  return DAX_OK;
}
