// The SOAP requests the track queue sends its providers: which track comes
// next, and what became of a track.

#include "DaxCloudCacheProviderClient.h"

#include <string.h>

#include "DaxHTTPConnectionTracker.h"
#include "DaxHTTPHeaders.h"
#include "DaxLogEx.h"
#include "DaxStreamArray.h"

namespace {

// Builds SOAP requests to a track provider's callback URL, posts them over HTTP and reads the
// replies. RequestNextTrack and SendTrackEvent each write a complete XML body with escaped values
// and pass it to Exchange, which adds the headers and sends it over a connection from the tracker.
// Exchange reports through its status whether a request went out at all, and both callers test
// that before they look at the error or the HTTP code. A next-track reply goes on to
// ReadNextTrackReply, which fills the caller's outputs and may lower the provider's prefetch
// limit, and that limit decides whether a later request is sent.
const DaxLogEx::Description kProviderClientLogDescription = {"Velmora/Cloud/Cache/TrackQueue",
                                                             "DaxCloudCacheTrackQueue", 0};
const DaxLogEx::Logger s_providerClientLog(kProviderClientLogDescription);

#define PROVIDER_LOG(level, ...) DAXLOG(s_providerClientLog, level, __VA_ARGS__)

const char kProviderEnvelopeStart[] =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n";
const char kProviderEnvelopeEnd[] = "</s:Body>\r\n</s:Envelope>\r\n";

// Results of the transport that are conditions of their own, not faults
// worth a message: cancellation and the engine's two connection states.
bool IsQuietProviderError(VelmoraError err) { return err == DAXERR_CANCELLED || err == 112 || err == 113; }

// A callback URL as it may go into a log line: user information, which
// could hold a password, is masked.
void MaskCallbackUrl(const DaxString& url, DaxString* out) {
  const char* text = url.c_str();
  const char* authority = strstr(text, "://");
  authority = authority ? authority + 3 : text;
  size_t authority_length = strcspn(authority, "/?#");
  const char* at = static_cast<const char*>(memchr(authority, '@', authority_length));
  if (!at) {
    out->assign(text);
    return;
  }
  out->clear();
  out->append(text, static_cast<size_t>(authority - text));
  out->append("***");
  out->append(at);
}

// Escapes a copy, so the caller's text stays as it was for logging and comparing. The output is
// fit for use only when the result is 0.
VelmoraError EscapedCopy(const char* text, DaxString* out) {
  VelmoraError err = out->assign(text);
  if (!err) err = out->xml_escape();
  return err;
}

}  // namespace

// Turns the event into text pairs and stops at the first failure. The keys become element names in
// SendTrackEvent, and the values are stored unescaped because the escaping is done there; doing it
// here too would escape them twice.
VelmoraError FillTrackEventItem(DaxCloudCommon::ItemMap* item, const char* uid, const DaxTrackEventRecord& event) {
  DaxString code, error, done;
  VelmoraError err = code.format("%d", event.code);
  if (!err) err = error.format("%d", event.error);
  if (!err) err = done.format("%d", event.done);
  if (!err) err = item->Set("Name", "TrackEvent");
  if (!err) err = item->Set("CacheUID", uid);
  if (!err) err = item->Set("Code", code.c_str());
  if (!err) err = item->Set("Error", error.c_str());
  if (!err) err = item->Set("Done", done.c_str());
  return err;
}

// Each of the five values must be present, though a present one may be empty. Outputs are written
// as the values are found: a reply without NextTrackURL fails after scanned, the cursor and the
// uid have been overwritten, so callers may use them only when the result is 0.
VelmoraError ReadNextTrackReply(const DaxStreamArray& response, ProviderRequestState* provider, HeldTrack* next,
                                DaxString* url, uint32_t* scanned) {
  DaxCloudCommon::ItemMap values;
  VelmoraError err = DaxCloudCommon::read_upnp_response_variables(response, "u:RequestNextTrackResponse", &values);
  if (err) return err;
  const char* scanned_text = values.Get("ScannedCount");
  if (!scanned_text) return DAXERR_INVALID_REQUEST;
  DaxString number;
  if ((err = number.assign(scanned_text))) return err;
  *scanned = number.atou32();
  const char* next_id = values.Get("NextTrackID");
  if (!next_id) return DAXERR_INVALID_REQUEST;
  if ((err = next->cursor.assign(next_id))) return err;
  const char* next_uid = values.Get("NextTrackCacheUID");
  if (!next_uid) return DAXERR_INVALID_REQUEST;
  if ((err = next->uid.assign(next_uid))) return err;
  const char* next_url = values.Get("NextTrackURL");
  if (!next_url) return DAXERR_INVALID_REQUEST;
  if ((err = url->assign(next_url))) return err;
  const char* info_text = values.Get("NextTrackCacheInfo");
  if (!info_text) return DAXERR_INVALID_REQUEST;

  DaxCloudCommon::CacheInfo info;
  info.ReadFromString(info_text);
  // The provider's figure is compared with the room left, and the limit can only go down. With a
  // limit of 10 and 4 tracks cached the room is 6: a reply of 3 sets the limit to 3, while 7 or a
  // negative value changes nothing. Testing the limit against the count first keeps the unsigned
  // subtraction from wrapping.
  if (info.prefetchLimit >= 0 && provider->prefetchLimit > provider->cachedCount &&
      static_cast<uint32_t>(info.prefetchLimit) < provider->prefetchLimit - provider->cachedCount) {
    provider->prefetchLimit = static_cast<uint32_t>(info.prefetchLimit);
    PROVIDER_LOG(DaxLogEx::LEVEL_DEBUG, "ReadNextTrackReply() : Updating prefetching limit to %u",
                 provider->prefetchLimit);
  }
  return DAX_OK;
}

// The caller name is used for log lines only, while action goes into the SOAPACTION header and has
// to match the element in the body. A status still at -1 on return tells the caller that no
// request was made, so it passes the error on without logging it again.
VelmoraError DaxCloudCacheProviderClient::Exchange(const char* caller, const ProviderRequestState& provider,
                                                   const char* action, DaxStreamArray* body,
                                                   DaxStreamArray* response, int* status) {
  *status = -1;  // nothing sent
  DaxSocketAddress address;
  DaxString host, path;
  VelmoraError err = DaxHTTPConnectionTracker::DecodeURL(provider.callbackUrl.c_str(), &address, &host, &path);
  if (err) {
    DaxString shown;
    MaskCallbackUrl(provider.callbackUrl, &shown);
    PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->%s() Error decoding callback URL '%s': %e", static_cast<void*>(this),
                 caller, shown.c_str(), err);
    return DAXERR_INVALID_ARG;
  }
  DaxHTTPHeaders headers;
  DaxString line;
  err = line.format("POST %s HTTP/1.1", path.c_str());
  if (!err) err = headers.SetStatusLine(line.c_str());
  if (!err) err = headers.Add("HOST", host.c_str());
  // The length is taken from the body as it stands, so the body has to be complete before Exchange
  // is called.
  if (!err) err = headers.AddFormat("CONTENT-LENGTH", "%d", static_cast<int>(body->length()));
  if (!err) err = headers.Add("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  if (!err) err = headers.AddFormat("SOAPACTION", "\"urn:%s#%s\"", CLOUDCACHE_TRACK_QUEUE_SERVICE_TYPE, action);
  if (!err) err = headers.SetDate();
  if (!err) err = headers.SetUserAgentDLNA();
  if (err) return err;  // out of memory: nothing sent

  DaxHTTPConnection* connection = nullptr;
  // The returns above this point have no connection to give back. Once RequestStart has succeeded,
  // the connection is released after the request whether that worked or not.
  err = m_tracker->RequestStart(&connection, address, 0);
  if (err) {
    if (err != DAXERR_CANCELLED)
      PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->%s() Error opening HTTP connection: %e", static_cast<void*>(this),
                   caller, err);
    return err;
  }
  DaxString shown;
  MaskCallbackUrl(provider.callbackUrl, &shown);
  PROVIDER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->%s() -> sending request to %s", static_cast<void*>(this), caller,
               shown.c_str());
  err = connection->Request(&headers, body, response, 0);
  connection->Release();
  *status = headers.GetStatusCode();
  return err;
}

VelmoraError DaxCloudCacheProviderClient::RequestNextTrack(ProviderRequestState* provider, const DaxString& track_id,
                                                           HeldTrack* next, DaxString* url, uint32_t* scanned) {
  PROVIDER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->RequestNextTrack(provider %s, track %s)", static_cast<void*>(this),
               provider->id.c_str(), track_id.c_str());
  // Both limits are tested before anything is built or sent, and reaching either one gives the
  // end-of-file result, which tells the caller that no request was made for this provider now.
  if (provider->prefetchLimit <= provider->cachedCount) {
    PROVIDER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->RequestNextTrack() Provider %s has reached cached tracks limit : %u",
                 static_cast<void*>(this), provider->id.c_str(), provider->cachedCount);
    return DAXERR_END_OF_FILE;
  }
  if (m_maxLookAhead <= provider->lookaheadCount) {
    PROVIDER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->RequestNextTrack() Provider %s has reached lookahead tracks limit : %u",
                 static_cast<void*>(this), provider->id.c_str(), provider->lookaheadCount);
    return DAXERR_END_OF_FILE;
  }
  // The test above guarantees that this unsigned subtraction gives at least 1. With a look-ahead
  // of 10 and 7 tracks already counted, the provider is asked for at most 3.
  const uint32_t allowed = m_maxLookAhead - provider->lookaheadCount;
  PROVIDER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->RequestNextTrack() providerid %s, track %s, lookahead %u, cache %u",
               static_cast<void*>(this), provider->id.c_str(), track_id.c_str(), allowed, provider->cachedCount);

  DaxString id_text, track_text;
  DaxStreamArray body(1024);
  // Both ids go into element text, so a character such as < or & in them would break the XML if it
  // were not escaped.
  VelmoraError err = EscapedCopy(provider->id.c_str(), &id_text);
  if (!err) err = EscapedCopy(track_id.c_str(), &track_text);
  if (!err)
    err = body.write("%s<u:RequestNextTrack xmlns:u=\"urn:%s\">\r\n<ProviderID>%s</ProviderID>\r\n"
                     "<TrackID>%s</TrackID>\r\n<MaxLookAhead>%llu</MaxLookAhead>\r\n</u:RequestNextTrack>\r\n%s",
                     kProviderEnvelopeStart, CLOUDCACHE_TRACK_QUEUE_SERVICE_TYPE, id_text.c_str(), track_text.c_str(),
                     static_cast<unsigned long long>(allowed), kProviderEnvelopeEnd);
  if (err) return err;

  DaxStreamArray response(1048576);
  int status = 0;
  err = Exchange("RequestNextTrack", *provider, "RequestNextTrack", &body, &response, &status);
  // The order of the three checks matters: first no request made, then a completed exchange with
  // an HTTP code other than 200, then a transport error. A 500 reply without a transport error
  // thus ends as an invalid request and its body is not parsed.
  if (status < 0) return err;  // reported by Exchange
  if (!err && status != 200) {
    PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->RequestNextTrack() -> response is %d, skipping",
                 static_cast<void*>(this), status);
    return DAXERR_INVALID_REQUEST;
  }
  if (err) {
    // Cancellation and the two connection states are still returned to the caller; they are just
    // not logged as errors.
    if (!IsQuietProviderError(err))
      PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->RequestNextTrack() Error sending HTTP request: %e",
                   static_cast<void*>(this), err);
    return err;
  }
  if ((err = response.Write("", 1))) {
    PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->RequestNextTrack() Error writing to DaxStreamArray: %e",
                 static_cast<void*>(this), err);
    return DAXERR_OUT_OF_MEMORY;
  }
  if ((err = ReadNextTrackReply(response, provider, next, url, scanned))) {
    if (err == DAXERR_INVALID_REQUEST)
      PROVIDER_LOG(DaxLogEx::LEVEL_WARNING, "[%p]->RequestNextTrack() -> reply of %s lacks one of its values",
                   static_cast<void*>(this), provider->id.c_str());
    else
      PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->RequestNextTrack() Error parsing response: %e",
                   static_cast<void*>(this), err);
    return err;
  }
  PROVIDER_LOG(DaxLogEx::LEVEL_DEBUG, "[%p]->RequestNextTrack() -> ID in: %s - ID out: %s", static_cast<void*>(this),
               track_id.c_str(), next->cursor.c_str());
  return DAX_OK;
}

// Works like RequestNextTrack but applies no limits and leaves the provider's state as it is. The
// log and Exchange's caller name say SendTrackEvent, while the action on the wire is OnTrackEvent.
VelmoraError DaxCloudCacheProviderClient::SendTrackEvent(const ProviderRequestState& provider, const HeldTrack& track,
                                                         const DaxTrackEventRecord& event) {
  PROVIDER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->SendTrackEvent(provider %s, track %s %s)", static_cast<void*>(this),
               provider.id.c_str(), track.cursor.c_str(), track.uid.c_str());
  DaxCloudCommon::ItemMap pairs;
  DaxString id_text, track_text, value_text;
  DaxStreamArray body(1024);
  VelmoraError err = FillTrackEventItem(&pairs, track.uid.c_str(), event);
  if (!err) err = EscapedCopy(provider.id.c_str(), &id_text);
  if (!err) err = EscapedCopy(track.cursor.c_str(), &track_text);
  if (!err)
    err = body.write("%s<u:OnTrackEvent xmlns:u=\"urn:%s\">\r\n<ProviderID>%s</ProviderID>\r\n<TrackID>%s</TrackID>\r\n",
                     kProviderEnvelopeStart, CLOUDCACHE_TRACK_QUEUE_SERVICE_TYPE, id_text.c_str(), track_text.c_str());
  // The uid came from a provider: values are escaped so that no text can
  // close an element of the request or open one of its own.
  for (uint32_t i = 0; !err && i < pairs.Count(); ++i) {
    // Only the values are escaped, as the keys are the fixed names set by FillTrackEventItem. An
    // event code of 3 is written as <Code>3</Code>.
    err = EscapedCopy(pairs.ValueAt(i), &value_text);
    if (!err) err = body.write("<%s>%s</%s>\r\n", pairs.KeyAt(i), value_text.c_str(), pairs.KeyAt(i));
  }
  if (!err) err = body.write("</u:OnTrackEvent>\r\n%s", kProviderEnvelopeEnd);
  if (err) return err;

  DaxStreamArray response(1048576);
  int status = 0;
  err = Exchange("SendTrackEvent", provider, "OnTrackEvent", &body, &response, &status);
  if (status < 0) return err;  // reported by Exchange
  // Unlike in RequestNextTrack, an HTTP code other than 200 counts as success here, so a provider
  // answering 404 or 500 causes no error for the caller. Transport errors are still returned
  // below.
  if (!err && status != 200) {
    // A provider that could not take the event loses nothing of ours.
    PROVIDER_LOG(DaxLogEx::LEVEL_TRACE, "[%p]->SendTrackEvent() -> response is %d, skipping",
                 static_cast<void*>(this), status);
    return DAX_OK;
  }
  if (err) {
    if (!IsQuietProviderError(err))
      PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->SendTrackEvent() Error sending HTTP request: %e",
                   static_cast<void*>(this), err);
    return err;
  }
  if ((err = response.Write("", 1))) {
    PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[0x%p]->SendTrackEvent() Error writing to DaxStreamArray: %e",
                 static_cast<void*>(this), err);
    return DAXERR_OUT_OF_MEMORY;
  }
  DaxCloudCommon::ItemMap values;
  // The values read are dropped; the reply is parsed only to learn whether it can be read as an
  // event response, and a failure to do so is returned.
  if ((err = DaxCloudCommon::read_upnp_response_variables(response, "u:EventResponse", &values))) {
    PROVIDER_LOG(DaxLogEx::LEVEL_ERROR, "[%p]->SendTrackEvent() Error parsing response: %e", static_cast<void*>(this),
                 err);
    return err;
  }
  return DAX_OK;
}
