// The cache server's actions on the metadata of tracks and resources: the
// track storage keeps it; clients exchange its text form.

#include "DaxCloudCacheServer.h"
#include "DaxLogEx.h"
#include "DaxMetadata.h"

// Answers the four SOAP actions that load and store the metadata of a track or of one of its
// resources as text. Each action reads its arguments, finds the track and, for the resource
// actions, the resource in it, then hands that holder to one of two templates, which ask no more
// of it than LoadMetadata or StoreMetadata. Loading serializes the container and escapes the text
// for the Data element; storing builds a new container from the text and passes it on with the
// hash. An error ends the action before any response is written, and nothing is kept here between
// calls.
void DaxCloudCacheReadArgument(IDaxPool* args, const char* name, DaxString* out);

namespace {

const DaxLogEx::Description kServerMetadataLogDescription = {"Velmora/Cloud/Cache/Server", "DaxCloudCacheServer", 0};
const DaxLogEx::Logger s_serverMetadataLog(kServerMetadataLogDescription);

#define SERVER_METADATA_LOG(level, ...) DAXLOG(s_serverMetadataLog, level, __VA_ARGS__)

/// The metadata of holder (a track or a resource) as escaped text for the
/// Data element; method names the action in the log lines.
template <class Holder>
VelmoraError MetadataAsEscapedText(Holder& holder, const char* method, const DaxString& uid, DaxString* out) {
  dax::shared_ptr<dax::metadata::Container> container;
  VelmoraError err = holder.LoadMetadata(&container);
  // A load that reports success but leaves the pointer empty becomes an error here, so *container
  // below always has an object behind it.
  if (!err && !container) err = DAXERR_OUT_OF_MEMORY;
  if (err) {
    SERVER_METADATA_LOG(DaxLogEx::LEVEL_ERROR, "%s(%s) failed to LoadMetadata: %e", method, uid.c_str(), err);
    return err;
  }
  if ((err = dax::trackstorage::serializer::serialize(*container, out))) {
    SERVER_METADATA_LOG(DaxLogEx::LEVEL_ERROR, "%s(%s) failed to serialize: %e", method, uid.c_str(), err);
    return err;
  }
  // Escaping comes last and covers the whole serialized text, since its markup would otherwise mix
  // with the Data element around it. Callers get text that is ready to insert and must not escape
  // it again.
  return out->xml_escape() ? DAXERR_OUT_OF_MEMORY : DAX_OK;
}

/// Reads Data and Hash and stores them at holder. An unreadable hash is
/// logged and stored as it was read (all zero).
template <class Holder>
VelmoraError StoreMetadataText(Holder& holder, const char* method, const DaxString& uid, const DaxString& data,
                               const DaxString& hash_text) {
  // The text is read into a container of its own before holder is touched, so metadata already
  // stored stays as it was when Data cannot be read.
  dax::shared_ptr<dax::metadata::Container> container = dax::shared_ptr<dax::metadata::Container>::make();
  if (!container) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = dax::trackstorage::serializer::deserialize(data.c_str(), data.length(), container.get());
  if (err) {
    SERVER_METADATA_LOG(DaxLogEx::LEVEL_ERROR, "%s(%s) could not deserialize: %e", method, uid.c_str(), err);
    // Running out of memory keeps its own code; other read errors are folded into one, and the log
    // line above is where the exact one shows.
    return err == DAXERR_OUT_OF_MEMORY ? err : DAXERR_UNEXPECTED;
  }
  dax::metadata::Hash hash = {};
  if (dax::metadata::Hash::from_string(hash_text.c_str(), hash_text.length(), &hash))
    SERVER_METADATA_LOG(DaxLogEx::LEVEL_ERROR, "%s(%s) could not deserialize hash", method, uid.c_str());
  return holder.StoreMetadata(container, hash);
}

}  // namespace

dax::shared_ptr<dax::trackstorage::Track> DaxCloudCacheServer::FindMetadataTrack(const char* method,
                                                                                  const DaxString& uid) {
  dax::shared_ptr<dax::trackstorage::Track> track = m_storage.GetTrack(uid, false);
  if (!track) SERVER_METADATA_LOG(DaxLogEx::LEVEL_ERROR, "%s(%s) track not found", method, uid.c_str());
  return track;
}

VelmoraError DaxCloudCacheServer::OnLoadTrackMetadata(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString uid, text;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  // The local reference keeps the track object alive until the action returns, whatever the
  // storage does with its own.
  dax::shared_ptr<dax::trackstorage::Track> track = FindMetadataTrack("OnLoadTrackMetadata", uid);
  if (!track) return DAXERR_UNEXPECTED;
  VelmoraError err = MetadataAsEscapedText(*track, "OnLoadTrackMetadata", uid, &text);
  if (err) return err;
  return RespondWithData(headers, body, "LoadTrackMetadataResponse", text);
}

VelmoraError DaxCloudCacheServer::OnStoreTrackMetadata(IDaxPool* args, DaxHTTPHeaders* headers,
                                                       DaxCharArray* body) {
  DaxString uid, data, hash;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "Data", &data);
  DaxCloudCacheReadArgument(args, "Hash", &hash);
  dax::shared_ptr<dax::trackstorage::Track> track = FindMetadataTrack("OnStoreTrackMetadata", uid);
  if (!track) return DAXERR_UNEXPECTED;
  VelmoraError err = StoreMetadataText(*track, "OnStoreTrackMetadata", uid, data, hash);
  if (err) return err;
  return Respond(headers, body, "StoreTrackMetadataResponse", "");
}

VelmoraError DaxCloudCacheServer::OnLoadResourceMetadata(IDaxPool* args, DaxHTTPHeaders* headers,
                                                         DaxCharArray* body) {
  DaxString uid, resource_id, text;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "ResourceID", &resource_id);
  dax::shared_ptr<dax::trackstorage::Track> track = FindMetadataTrack("OnLoadResourceMetadata", uid);
  if (!track) return DAXERR_UNEXPECTED;
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  VelmoraError err = track->GetResource(resource_id.c_str(), &resource);
  // A missing resource gives DAXERR_NOT_FOUND, a missing track DAXERR_UNEXPECTED, so the two cases
  // stay apart in the returned code.
  if (!err && !resource) err = DAXERR_NOT_FOUND;
  if (err) return err;
  // The log lines of the template name the track's uid, not the resource id.
  if ((err = MetadataAsEscapedText(*resource, "OnLoadResourceMetadata", uid, &text))) return err;
  return RespondWithData(headers, body, "LoadResourceMetadataResponse", text);
}

VelmoraError DaxCloudCacheServer::OnStoreResourceMetadata(IDaxPool* args, DaxHTTPHeaders* headers,
                                                          DaxCharArray* body) {
  DaxString uid, resource_id, data, hash;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "ResourceID", &resource_id);
  DaxCloudCacheReadArgument(args, "Data", &data);
  DaxCloudCacheReadArgument(args, "Hash", &hash);
  dax::shared_ptr<dax::trackstorage::Track> track = FindMetadataTrack("OnStoreResourceMetadata", uid);
  if (!track) return DAXERR_UNEXPECTED;
  dax::shared_ptr<dax::trackstorage::Resource> resource;
  VelmoraError err = track->GetResource(resource_id.c_str(), &resource);
  if (!err && !resource) err = DAXERR_NOT_FOUND;
  if (err) return err;
  if ((err = StoreMetadataText(*resource, "OnStoreResourceMetadata", uid, data, hash))) return err;
  return Respond(headers, body, "StoreResourceMetadataResponse", "");
}

// Inserts the text as it comes, so it must already be escaped, as MetadataAsEscapedText leaves it.
VelmoraError DaxCloudCacheServer::RespondWithData(DaxHTTPHeaders* headers, DaxCharArray* body, const char* response,
                                                  const DaxString& escaped) {
  // The two tags take 6 + 7 = 13 characters, so 16 also leaves room for the terminator: a text of
  // 100 characters gets 116 and fills 113.
  DaxCharArray results(escaped.length() + 16);
  if (results.write("<Data>%s</Data>", escaped.c_str())) return DAXERR_OUT_OF_MEMORY;
  return Respond(headers, body, response, results.data());
}
