#include "TrackCacheUtils.h"

VelmoraError TrackCacheUtils::GetTrackCacheUrl(const DaxString& uid, const DaxString& resource_id,
                                               const DaxString& remote_url, const DaxString& client_id,
                                               const DaxString& type, DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxString url;
  VelmoraError err = url.assign("trackcache://cache");
  if (!err) err = url.append_url_parameter("uid", uid.c_str());
  if (!err) err = url.append_url_parameter("resourceid", resource_id.c_str());
  if (!err) err = url.append_url_parameter("remoteurl", remote_url.c_str());
  if (!err) err = url.append_url_parameter("clientid", client_id.c_str());
  if (!err) err = url.append_url_parameter("type", type.c_str());
  if (!err) out->swap(url);
  return err;
}
