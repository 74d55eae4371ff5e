// The cache server's actions on the resources of a track, and the XML lists
// they exchange with their clients.

#include <string.h>

#include "DaxCloudCacheServer.h"
#include "DaxCloudCacheServerLists.h"
#include "DaxLogEx.h"
#include "DaxXmlDocument.h"

// Answers the SOAP actions on a track's resources: building proxy URLs, upserting, requesting,
// cancelling, removing, reading and writing data, and reporting transfer states. Where an action
// takes a list, one of four parsers turns the XML of its Request argument into records, a set or a
// map, which the action passes to the cache storage or walks itself. Results go back as text
// through Respond, and an error returns before that. Parsed data lives in locals of the action,
// and the pointer arrays given to the storage point into those locals. The base URL, which other
// threads may change, is taken as a copy through CopyHttpBaseURL.
void DaxCloudCacheReadArgument(IDaxPool* args, const char* name, DaxString* out);

namespace {

const DaxLogEx::Description kServerResourcesLogDescription = {"Velmora/Cloud/Cache/Server", "DaxCloudCacheServer", 0};
const DaxLogEx::Logger s_serverResourcesLog(kServerResourcesLogDescription);

#define SERVER_RESOURCES_LOG(level, ...) DAXLOG(s_serverResourcesLog, level, __VA_ARGS__)

/// The text of the first child element named name of item, or null.
const char* RequestItemValue(const DaxXmlElement* item, const char* name) {
  // The text belongs to the element, so callers copy it while the parsed document still exists.
  const DaxXmlElement* e = item->FindChild(name);
  return e ? e->Text() : nullptr;
}

/// The "list" element of a request list, or null.
const DaxXmlElement* RequestListOf(const DaxXmlDocument& doc, const DaxString& text) {
  // Parsing changes the document in spite of the const parameter, so the caller must pass one that
  // was not itself declared const. The caller also owns it because the returned element lives
  // inside it: doc has to outlast each use of the list.
  DaxXmlDocument& d = const_cast<DaxXmlDocument&>(doc);
  // Text that does not parse and a root of another name both end as null. Each caller decides what
  // that means: ParseTrackRequestList takes it as no items, the other three refuse it.
  if (d.Parse(text.c_str(), text.length()) != DAX_OK) return nullptr;
  const DaxXmlElement* root = d.Root();
  return strcmp(root->LocalName(), "list") == 0 ? root : nullptr;
}

}  // namespace

namespace cloudcache_lists {

VelmoraError ParseTrackRequestList(const DaxString& text, DaxArray<TrackRequestRecord>* out) {
  out->clear();
  DaxXmlDocument doc;
  const DaxXmlElement* list = RequestListOf(doc, text);
  // This parser is lenient, so the two actions that use it answer with an empty list instead of an
  // error when Request holds no list.
  if (!list) return DAX_OK;
  for (const DaxXmlElement* item = list->FirstChild(); item; item = item->NextSibling()) {
    if (strcmp(item->LocalName(), "item") != 0) continue;
    uint32_t at = out->length();
    // The array grows first and the new record is filled in place. The reference r is good only
    // until the next resize, which may move the records.
    if (out->resize(at + 1)) return DAXERR_OUT_OF_MEMORY;
    TrackRequestRecord& r = (*out)[at];
    const char* uid = RequestItemValue(item, "CacheUID");
    const char* rid = RequestItemValue(item, "ResourceID");
    const char* tag = RequestItemValue(item, "Tag");
    const char* url = RequestItemValue(item, "RemoteURL");
    if (r.uid.assign(uid ? uid : "") || r.resource_id.assign(rid ? rid : "") || r.tag.assign(tag ? tag : "") ||
        r.remote_url.assign(url ? url : ""))
      return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError ParseResourceRequestList(const DaxString& text, DaxArray<ResourceRequest>* out) {
  DaxXmlDocument doc;
  const DaxXmlElement* list = RequestListOf(doc, text);
  if (!list) return DAXERR_INVALID_ARG;
  // Counting first lets the records be allocated once. Both loops use the same test for "item", so
  // at stays below count in the second one.
  uint32_t count = 0;
  for (const DaxXmlElement* item = list->FirstChild(); item; item = item->NextSibling())
    if (strcmp(item->LocalName(), "item") == 0) ++count;
  DaxArray<ResourceRequest> records;
  if (records.resize(count)) return DAXERR_OUT_OF_MEMORY;
  uint32_t at = 0;
  for (const DaxXmlElement* item = list->FirstChild(); item; item = item->NextSibling()) {
    if (strcmp(item->LocalName(), "item") != 0) continue;
    const char* rid = RequestItemValue(item, "ResourceID");
    const char* range = RequestItemValue(item, "Range");
    const char* tag = RequestItemValue(item, "Tag");
    if (!rid || !range) return DAXERR_INVALID_ARG;
    ResourceRequest& r = records[at++];
    if (r.ResourceID.assign(rid) || r.Tag.assign(tag ? tag : "")) return DAXERR_OUT_OF_MEMORY;
    dax::range::multi_byterange ranges;
    VelmoraError err = dax::range::deserialize(range, strlen(range), &ranges);
    if (err) return err;
    // A text can be read without error and still hold no range, and at(0) needs one.
    if (ranges.empty()) return DAXERR_INVALID_ARG;
    // Further ranges are dropped: a text naming 0-99 and 200-299 requests only 0-99. A client that
    // wants both sends two items.
    r.Range = ranges.at(0);
  }
  // Swapping only after the last item has passed is what keeps *out unchanged on failure. The
  // caller's former records go away with the local array.
  out->swap(records);
  return DAX_OK;
}

VelmoraError ParseResourceIdList(const DaxString& text, ResourceIdSet* out) {
  out->Clear();
  DaxXmlDocument doc;
  const DaxXmlElement* list = RequestListOf(doc, text);
  if (!list) return DAXERR_INVALID_ARG;
  for (const DaxXmlElement* item = list->FirstChild(); item; item = item->NextSibling()) {
    if (strcmp(item->LocalName(), "item") != 0) continue;
    const char* rid = RequestItemValue(item, "ResourceID");
    DaxString id;
    // Only a missing id is refused here, whereas ParseResourceUrlList refuses an empty one too.
    // Ids gathered from earlier items are dropped, so a bad item never leaves half a list behind.
    if (!rid) {
      out->Clear();
      return DAXERR_INVALID_ARG;
    }
    // A repeated id finds its existing node and adds nothing; end() means that no node could be
    // made.
    if (id.assign(rid) || out->FindOrInsert(id).node == out->end()) {
      out->Clear();
      return DAXERR_OUT_OF_MEMORY;
    }
  }
  return DAX_OK;
}

VelmoraError ParseResourceUrlList(const DaxString& text, ResourceItemMap* out) {
  out->Clear();
  DaxXmlDocument doc;
  const DaxXmlElement* list = RequestListOf(doc, text);
  if (!list) return DAXERR_INVALID_ARG;
  for (const DaxXmlElement* item = list->FirstChild(); item; item = item->NextSibling()) {
    if (strcmp(item->LocalName(), "item") != 0) continue;
    const char* rid = RequestItemValue(item, "ResourceID");
    const char* url = RequestItemValue(item, "RemoteURL");
    // The null tests must come first, because the last two read the first character of each text.
    if (!rid || !url || !*rid || !*url) {
      out->Clear();
      return DAXERR_INVALID_ARG;
    }
    dax::shared_ptr<ResourceItem> resource = dax::shared_ptr<ResourceItem>::make();
    DaxString id;
    if (!resource || id.assign(rid) || resource->ResourceID.assign(rid) || resource->RemoteURL.assign(url)) {
      out->Clear();
      return DAXERR_OUT_OF_MEMORY;
    }
    ResourceItemMap::InsertResult r = out->FindOrInsert(id, resource);
    if (r.node == out->end()) {
      out->Clear();
      return DAXERR_OUT_OF_MEMORY;
    }
    // FindOrInsert leaves the value of an existing node alone, so a repeated id is overwritten
    // here. Items A with URL 1, B with URL 2 and A with URL 3 leave two entries, and A has URL 3.
    if (!r.inserted) r.node->value = resource;
  }
  return DAX_OK;
}

}  // namespace cloudcache_lists

using cloudcache_lists::ParseResourceIdList;
using cloudcache_lists::ParseResourceRequestList;
using cloudcache_lists::ParseResourceUrlList;
using cloudcache_lists::ParseTrackRequestList;
using cloudcache_lists::ResourceIdSet;
using cloudcache_lists::TrackRequestRecord;

VelmoraError DaxCloudCacheServer::OnDirectStreamingUrls(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnDirectStreamingUrls()", static_cast<void*>(this));
  DaxString adapter, uid, request;
  DaxCloudCacheReadArgument(args, "AdapterID", &adapter);
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "Request", &request);
  DaxArray<TrackRequestRecord> items;
  DaxString base;
  VelmoraError err = ParseTrackRequestList(request, &items);
  // The base URL is copied once before the loop, so all URLs of one answer share the same base
  // even if it is changed meanwhile.
  if (!err) err = CopyHttpBaseURL(&base);
  if (err) return err;
  DaxCloudCommon::ItemList list;
  for (uint32_t i = 0; i < items.length(); ++i) {
    const TrackRequestRecord& r = items[i];
    CacheItem item;
    DaxString url, options, context, getinfo;
    // The chain stops at the first call that fails. It builds the base plus "cache" with the
    // remote URL, the uid as parsed by CacheItem, the adapter as client id, a resource id only
    // when the item has one, and the type "proxy". The context id joins user and service: user u1
    // and service s1 give "u1.s1.cache".
    if (item.InitFromUrl(r.uid) || url.assign(base) || url.append_path("cache") ||
        url.set_url_parameter("remoteurl", r.remote_url.c_str()) || url.set_url_parameter("cacheuid", item.uid.c_str()) ||
        url.set_url_parameter("clientid", adapter.c_str()) ||
        (!r.resource_id.empty() && url.set_url_parameter("resourceid", r.resource_id.c_str())) ||
        url.set_url_parameter("type", "proxy") ||
        context.format("%s.%s.cache", item.userid.c_str(), item.serviceid.c_str()) ||
        options.append_url_parameter("http-context-id", context.c_str()) ||
        options.append_url_parameter("http-header", "TE: trailers"))
      return DAXERR_OUT_OF_MEMORY;
    int32_t marks = r.remote_url.find("??");
    if (marks >= 0) {
      DaxString tail;
      if (r.remote_url.substr(&tail, static_cast<uint32_t>(marks) + 1, r.remote_url.length())) return DAXERR_OUT_OF_MEMORY;
      // This is the one option carried over from the remote URL. When it is missing or empty it is
      // simply left out, which is no error.
      if (tail.get_url_parameter("http-getinfo-mode", &getinfo) == DAX_OK && !getinfo.empty() &&
          options.append_url_parameter("http-getinfo-mode", getinfo.c_str()))
        return DAXERR_OUT_OF_MEMORY;
    }
    // The options go behind a further question mark, after the proxy's own parameters, which keeps
    // the two groups apart.
    if (url.append("?") || url.append(options.c_str())) return DAXERR_OUT_OF_MEMORY;
    SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnDirectStreamingUrls(url: %s, uid: %s, rid: %s, client:%s)",
                  static_cast<void*>(this), r.remote_url.c_str(), r.uid.c_str(), r.resource_id.c_str(),
                  adapter.c_str());
    DaxCloudCommon::ItemMap* map = list.AppendNew();
    // The answer repeats uid and resource id exactly as the client sent them, not in the parsed
    // form used in the URL, so the client can match them to its request.
    if (!map || map->Set("CacheUID", r.uid.c_str()) || map->Set("ResourceID", r.resource_id.c_str()) ||
        map->Set("URL", url.c_str()))
      return DAXERR_OUT_OF_MEMORY;
  }
  DaxString text;
  DaxCharArray results(1024);
  if (DaxCloudCommon::FormatUPnPEncodedItemsList(&text, list, "DirectStreamingUrlsResponse") ||
      results.write("<Response>%s</Response>", text.c_str()))
    return DAXERR_OUT_OF_MEMORY;
  return Respond(headers, body, "DirectStreamingUrlsResponse", results.data());
}

VelmoraError DaxCloudCacheServer::OnUpsertResources(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnUpsertResources()", static_cast<void*>(this));
  DaxString adapter, uid, cache_only, request;
  DaxCloudCacheReadArgument(args, "AdapterID", &adapter);
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "CacheOnly", &cache_only);
  DaxCloudCacheReadArgument(args, "Request", &request);
  // These three are required and are checked before anything is parsed or stored; CacheOnly may be
  // empty.
  if (adapter.empty() || uid.empty() || request.empty()) return DAXERR_INVALID_ARG;
  ResourceItemMap requested, items;
  DaxString base;
  VelmoraError err = ParseResourceUrlList(request, &requested);
  if (!err) err = CopyHttpBaseURL(&base);
  if (err) return err;
  // CacheOnly is read as a number, so 1 and 7 both count as true and 0 as false. The storage fills
  // items, and the answer is built from those, not from the request.
  if ((err = m_storage.UpsertResourceItems(adapter, uid, base, 0, cache_only.atou32() != 0, requested,
                                           &items)))
    return err;
  // Reserves 64 characters an item but at least 1024: 10 items would need 640 and get 1024, 20
  // items get 1280.
  uint32_t step = static_cast<uint32_t>(items.size()) * 64 > 1024 ? static_cast<uint32_t>(items.size()) * 64 : 1024;
  DaxCharArray list(step);
  if (list.write("<list>")) return DAXERR_OUT_OF_MEMORY;
  // Items follow the order of the map, which need not be that of the request, so a client has to
  // go by the ResourceID in each item.
  for (ResourceItemMap::Node* n = items.begin(); n && n != items.end(); n = ResourceItemMap::Next(n)) {
    const ResourceItem& r = *n->value;
    DaxString rid, url, ranges, size;
    // xml_escape changes its string in place, so id and URL are copied first and the storage's
    // item keeps the plain text.
    if (rid.assign(r.ResourceID) || rid.xml_escape() || url.assign(r.CacheURL) || url.xml_escape() ||
        list.write("<item><ResourceID>%s</ResourceID><CacheURL>%s</CacheURL>", rid.c_str(), url.c_str()))
      return DAXERR_OUT_OF_MEMORY;
    // Ranges and Size are optional in the answer. An item without ranges has no Ranges element,
    // and an unknown size has no Size element, while a known size of 0 is still written as 0.
    if (!r.Ranges.empty() && (dax::range::serialize(r.Ranges, &ranges) || ranges.xml_escape() ||
                              list.write("<Ranges>%s</Ranges>", ranges.c_str())))
      return DAXERR_OUT_OF_MEMORY;
    if (r.Size != DAX_TRACK_SIZE_UNKNOWN && list.write("<Size>%llu</Size>", static_cast<unsigned long long>(r.Size)))
      return DAXERR_OUT_OF_MEMORY;
    if (list.write("</item>")) return DAXERR_OUT_OF_MEMORY;
  }
  DaxString escaped;
  DaxCharArray results(1024);
  // The finished list is escaped as a whole because it travels as text inside Response. Its values
  // were escaped once already, so an ampersand in an id is escaped twice, and the client undoes
  // one layer for each time it parses. Even without items the text holds the list tags, so an
  // empty string here counts as a failure.
  if (list.write("</list>") || escaped.assign(list.data()) || escaped.xml_escape() || escaped.empty() ||
      results.write("<Response>%s</Response>", escaped.c_str()))
    return DAXERR_OUT_OF_MEMORY;
  return Respond(headers, body, "UpsertResourcesResponse", results.data());
}

VelmoraError DaxCloudCacheServer::OnRequestData(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnRequestData()", static_cast<void*>(this));
  DaxString adapter, uid, request;
  DaxCloudCacheReadArgument(args, "AdapterID", &adapter);
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "Request", &request);
  DaxArray<ResourceRequest> records;
  VelmoraError err = ParseResourceRequestList(request, &records);
  if (err) return err;
  DaxArray<const ResourceRequest*> pointers;
  if (pointers.resize(records.length())) return DAXERR_OUT_OF_MEMORY;
  // The storage takes an array of pointers. They point into records, which must not be resized or
  // destroyed before the call below has returned. A list without items is valid and passes a
  // length of 0.
  for (uint32_t i = 0; i < records.length(); ++i) pointers[i] = &records[i];
  if ((err = m_storage.RequestResourceItems(adapter, uid, pointers.data(), pointers.length()))) return err;
  return Respond(headers, body, "RequestDataResponse", "");
}

VelmoraError DaxCloudCacheServer::OnCancelRequests(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  DaxString adapter, uid, rid, tag;
  DaxCloudCacheReadArgument(args, "AdapterID", &adapter);
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "ResourceID", &rid);
  DaxCloudCacheReadArgument(args, "Tag", &tag);
  // The four arguments go on unchecked, so what an empty resource id or tag matches is up to the
  // storage.
  VelmoraError err = m_storage.CancelRequests(adapter, uid, rid, tag);
  if (err) return err;
  return Respond(headers, body, "CancelRequestsResponse", "");
}

VelmoraError DaxCloudCacheServer::OnRemoveResources(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnRemoveResources()", static_cast<void*>(this));
  DaxString uid, request;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "Request", &request);
  ResourceIdSet ids;
  // The whole list is checked before the storage is called, so one item without an id means that
  // nothing is removed.
  VelmoraError err = ParseResourceIdList(request, &ids);
  if (err) return err;
  DaxArray<const DaxString*> pointers;
  // The pointers refer to the keys inside the set's nodes, so ids must stay unchanged until the
  // delete call returns. As the set holds each id once, a repeated one is passed on only once.
  for (ResourceIdSet::Node* n = ids.begin(); n && n != ids.end(); n = ResourceIdSet::Next(n))
    if (pointers.append(&n->key)) return DAXERR_OUT_OF_MEMORY;
  if ((err = m_storage.DeleteResourceItems(uid, pointers.data(), pointers.length()))) return err;
  return Respond(headers, body, "RemoveResourcesResponse", "");
}

VelmoraError DaxCloudCacheServer::OnGetResourceData(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnGetResourceData()", static_cast<void*>(this));
  DaxString uid, rid, max_size, encoded;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "ResourceID", &rid);
  DaxCloudCacheReadArgument(args, "MaxSize", &max_size);
  DaxArray<uint8_t> data(1024);
  VelmoraError err = m_storage.GetResourceData(uid, rid, max_size.atou32(), &data);
  if (!err) err = DaxString::base64_encode(data.data(), data.length(), &encoded);
  data.clear();
  if (err) return err;
  // The tags take 14 + 15 = 29 characters, well within the 64 added. Base64 text contains no
  // character that XML reserves, so it goes in without escaping.
  DaxCharArray results(encoded.length() + 64);
  if (results.write("<ResourceData>%s</ResourceData>", encoded.c_str())) return DAXERR_OUT_OF_MEMORY;
  return Respond(headers, body, "GetResourceDataResponse", results.data());
}

VelmoraError DaxCloudCacheServer::OnUpdateResourceData(IDaxPool* args, DaxHTTPHeaders* headers, DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnUpdateResourceData()", static_cast<void*>(this));
  DaxString uid, rid, text;
  DaxCloudCacheReadArgument(args, "CacheUID", &uid);
  DaxCloudCacheReadArgument(args, "ResourceID", &rid);
  DaxCloudCacheReadArgument(args, "ResourceData", &text);
  DaxCharArray bytes(1024);
  // Decoding is finished before the storage is touched, so text that cannot be decoded leaves the
  // resource's data as it was.
  VelmoraError err = DaxString::base64_decode(text.c_str(), text.length(), &bytes);
  if (err) return err;
  // Empty data is passed as null with length 0, so the call does not depend on what data() returns
  // for an empty array.
  if ((err = m_storage.UpdateResourceData(uid, rid, bytes.length() ? bytes.data() : nullptr, bytes.length())))
    return err;
  return Respond(headers, body, "UpdateResourceDataResponse", "");
}

VelmoraError DaxCloudCacheServer::OnGetResourceTransferState(IDaxPool* args, DaxHTTPHeaders* headers,
                                                             DaxCharArray* body) {
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnGetResourceTransferState()", static_cast<void*>(this));
  DaxString request;
  DaxCloudCacheReadArgument(args, "Request", &request);
  DaxArray<TrackRequestRecord> items;
  VelmoraError err = ParseTrackRequestList(request, &items);
  if (err) return err;
  DaxCloudCommon::ItemList list;
  for (uint32_t i = 0; i < items.length(); ++i) {
    const TrackRequestRecord& r = items[i];
    // The result of the call is not used, so the state starts out zeroed: a field that the storage
    // leaves alone is reported as 0, and the item still gets its answer.
    ResourceTransferState state{};
    m_storage.GetResourceTransferState(r.uid, r.resource_id, &state);
    DaxString transfer, flags, cached, total;
    DaxCloudCommon::ItemMap* map = list.AppendNew();
    // The map holds strings, so the numbers are formatted first. Each requested item yields one
    // answer item, in the order of the request and with its ids repeated, even when the same
    // resource is asked for twice.
    if (!map || transfer.format("%d", state.TransferState) || flags.format("%u", state.TransferFlags) ||
        cached.format("%llu", static_cast<unsigned long long>(state.CacheSize)) ||
        total.format("%llu", static_cast<unsigned long long>(state.TotalSize)) ||
        map->Set("CacheUID", r.uid.c_str()) || map->Set("ResourceID", r.resource_id.c_str()) ||
        map->Set("TransferState", transfer.c_str()) || map->Set("TransferFlags", flags.c_str()) ||
        map->Set("CacheSize", cached.c_str()) || map->Set("TotalSize", total.c_str()))
      return DAXERR_OUT_OF_MEMORY;
  }
  DaxString text;
  DaxCharArray results(1024);
  if (DaxCloudCommon::FormatUPnPEncodedItemsList(&text, list, "GetElementTransferStateResponse") ||
      results.write("<Response>%s</Response>", text.c_str()))
    return DAXERR_OUT_OF_MEMORY;
  SERVER_RESOURCES_LOG(DaxLogEx::LEVEL_DEBUG, "[0x%p]->OnGetTransferState() -> %s", static_cast<void*>(this), text.c_str());
  return Respond(headers, body, "GetTransferStateResponse", results.data());
}
