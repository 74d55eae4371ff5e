#ifndef DAX_CLOUD_CACHE_PROVIDER_CLIENT_H
#define DAX_CLOUD_CACHE_PROVIDER_CLIENT_H

#include "CacheInfo.h"
#include "DaxCloudCommon.h"
#include "DaxString.h"
#include "DaxTrackStorage.h"
#include "IDaxCloudCacheTrackQueue.h"

class DaxHTTPConnectionTracker;

/// The service type track providers implement; requests name it with one
/// more "urn:" in front, which is what providers expect on the wire.
#define CLOUDCACHE_TRACK_QUEUE_SERVICE_TYPE "urn:schemas-example-com:service:DaxCloudCacheTrackQueue:1"

/// What a request to a provider needs of it: a copy the queue makes under
/// its mutex, so that the request runs with no lock held.
struct ProviderRequestState {
  DaxString id;           ///< the provider id
  DaxString callbackUrl;  ///< where its SOAP service listens
  uint32_t lookaheadCount = 0;  ///< tracks scanned ahead so far
  uint32_t cachedCount = 0;     ///< cached tracks walked past so far
  uint32_t prefetchLimit = 0;   ///< cached tracks it may walk past; a reply may lower it
};

/// Sends the two SOAP requests of a track provider (RequestNextTrack and
/// OnTrackEvent) through the queue's HTTP tracker. Stateless apart from the
/// borrowed tracker; callable from any thread, one request per call.
class DaxCloudCacheProviderClient {
 public:
  /// tracker is borrowed and must outlive the client; max_lookahead is the
  /// queue's maximum look-ahead.
  DaxCloudCacheProviderClient(DaxHTTPConnectionTracker* tracker, uint32_t max_lookahead)
      : m_tracker(tracker), m_maxLookAhead(max_lookahead) {}

  /// Asks the provider which track follows track_id: 0 with the next
  /// track's id and cache uid in *next, its URL in *url and the scanned
  /// count in *scanned (each output set as soon as it is read). 50 when the
  /// provider's prefetch limit or the maximum look-ahead is reached (nothing
  /// is sent); 11 for a callback URL that is no plain http URL; 17 for a
  /// status other than 200 or a reply without one of the five values; 14
  /// when the tracker was cancelled; 12; any other transport or parse error
  /// as it came. A reply's cache-info may lower provider->prefetchLimit.
  VelmoraError RequestNextTrack(ProviderRequestState* provider, const DaxString& track_id, HeldTrack* next,
                                DaxString* url, uint32_t* scanned);

  /// Tells the provider what happened to track: 0 also when the provider
  /// answers with an HTTP error; 11, 14, 12 or a transport or parse error
  /// as RequestNextTrack.
  VelmoraError SendTrackEvent(const ProviderRequestState& provider, const HeldTrack& track,
                              const DaxTrackEventRecord& event);

 private:
  VelmoraError Exchange(const char* caller, const ProviderRequestState& provider, const char* action,
                        DaxStreamArray* body, DaxStreamArray* response, int* status);

  DaxHTTPConnectionTracker* m_tracker;
  uint32_t m_maxLookAhead;
};

/// Reads a provider's answer to RequestNextTrack (its body, zero-terminated):
/// 0 with the five values taken into *next, *url and *scanned (each set as
/// soon as it is read) and provider->prefetchLimit lowered when the reply's
/// cache-info asks for fewer tracks; 17 when one of the values is missing;
/// 38 or 118 for a body that is no such SOAP answer; 12.
VelmoraError ReadNextTrackReply(const DaxStreamArray& response, ProviderRequestState* provider, HeldTrack* next,
                                DaxString* url, uint32_t* scanned);

/// Fills item with the pairs a track event carries, as the cache server's
/// TrackEvent notifications and the providers' OnTrackEvent requests both
/// send them (Name, CacheUID, Code, Done, Error): 0 or 12.
VelmoraError FillTrackEventItem(DaxCloudCommon::ItemMap* item, const char* uid, const DaxTrackEventRecord& event);

#endif  // DAX_CLOUD_CACHE_PROVIDER_CLIENT_H
