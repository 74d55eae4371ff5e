#ifndef DAX_CLOUD_URLS_H
#define DAX_CLOUD_URLS_H

#include <map>
#include <string>

#include "DaxHTTPConnectionTracker.h"
#include "DaxString.h"
#include "DaxTypes.h"

/// Reads the query of a player's track URL
/// ("cloudtrack://play?cacheuid=U&remoteurl=R&..."): 0 with every name and
/// its percent-decoded value (the first of a repeated name kept); 11 when
/// the URL is not a "cloudtrack" URL or its escapes cannot be read; 12.
VelmoraError DaxReadTrackUrl(const char* url, std::map<std::string, std::string>* values);

/// Reads a cache client's "cloudcache://host:port/path" URL as the http URL
/// of the cache's description, decoded as DaxHTTPConnectionTracker::DecodeURL
/// does: 0 with the http URL, address, host and path; 30 for any other
/// scheme or a URL the HTTP client refuses; 12.
VelmoraError DaxReadCacheUrl(const char* url, std::string* http_url, DaxSocketAddress* address, DaxString* host,
                             DaxString* path);

#endif  // DAX_CLOUD_URLS_H
