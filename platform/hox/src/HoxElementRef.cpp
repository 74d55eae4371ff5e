/*
 * Writes a reference to an element either expanded, by asking the resolver that serves its URI, or
 * as the bare URI. Both output forms go through resolveWith, which finds the resource in the
 * running servers and hands it to a callback that writes. That callback may meet further
 * references and come back here on the same thread, so a per-thread depth counter bounds the
 * recursion.
 */
#include <hox/HoxElementRef.h>

#include <hox/HoxElementRefResolver.h>
#include <hox/HoxObject.h>
#include <hox/HoxQueryOption.h>
#include <hox/HoxServer.h>
#include <hox/WsResource.h>

#include <hox/util/JsonWriter.h>

#include "HoxLog.h"

#include <Poco/Exception.h>

#include <functional>

namespace ZIB {

namespace {
// References may point at each other; expansion of nested references stops
// at this depth.
const int kMaxResolveDepth = 8;
// Per thread, so that requests expanding at the same time do not use up each other's depth.
thread_local int t_resolveDepth = 0;
}  // namespace

HoxElementRef::HoxElementRef(const std::string& uri, HoxObject* parent) : _uri(uri), _parent(parent) {}
HoxElementRef::~HoxElementRef() = default;

const std::string& HoxElementRef::getURI() const { return _uri; }
HoxObject* HoxElementRef::getParent() const { return _parent; }

bool HoxElementRef::refToJSON(Poco::JSON::Object& object, const HoxQueryOption& option, int level) const {
  // Set first, so a reference that cannot be expanded still carries its URI.
  object.set(HoxObject::KEY_URI, _uri);
  return resolveLocally(object, option, level, 0);
}

namespace {

// Offers the reference's element to each resolver of the running servers on
// `port` (0: any) until `write` reports it written. Guards against cycles.
bool resolveWith(const std::string& uri, unsigned short port,
                 const std::function<bool(HoxElementRefResolver&, const std::string&)>& write) {
  // With A and B referring to each other, eight nested expansions run and the ninth is refused, so
  // that innermost reference ends as its URI.
  if (uri.empty() || t_resolveDepth >= kMaxResolveDepth) return false;
  for (HoxServer* server : HoxServer::runningServers(port)) {
    std::string id;
    WsResource* resource = server->resolve(uri, id);
    if (resource == nullptr || id.empty()) continue;
    HoxElementRefResolver* resolver = dynamic_cast<HoxElementRefResolver*>(resource);
    if (resolver == nullptr) continue;
    ++t_resolveDepth;
    bool found = false;
    try {
      found = write(*resolver, id);
    } catch (const Poco::Exception& error) {
      // A reference that cannot be expanded is still written as its URI.
      HOX_ERROR("reference %s not expanded: %s", uri.c_str(), error.displayText().c_str());
    }
    --t_resolveDepth;
    if (found) return true;
  }
  return false;
}

}  // namespace

bool HoxElementRef::resolveLocally(Poco::JSON::Object& object, const HoxQueryOption& option, int level,
                                   unsigned short port) const {
  return resolveWith(_uri, port, [&](HoxElementRefResolver& resolver, const std::string& id) {
    const bool found = resolver.refToJSON(id, object, option, level);
    // Set again after the resolver, which may have put another URI there.
    object.set(HoxObject::KEY_URI, _uri);
    return found;
  });
}

void HoxElementRef::refToText(std::string& out, const HoxQueryOption& option, int level) const {
  if (!resolveLocallyText(out, option, level, 0)) writeUriOnly(out);
}

void HoxElementRef::writeUriOnly(std::string& out) const {
  out += "{\"uri\":";
  Util::appendJsonString(out, _uri);
  out += '}';
}

bool HoxElementRef::resolveLocallyText(std::string& out, const HoxQueryOption& option, int level,
                                       unsigned short port) const {
  return resolveWith(_uri, port, [&](HoxElementRefResolver& resolver, const std::string& id) {
    // The length to cut back to, since a resolver may append part of its text before it fails or
    // reports nothing found.
    const std::size_t start = out.size();
    bool found = false;
    try {
      found = resolver.refToText(id, _uri, out, option, level);
    } catch (...) {
      out.resize(start);
      // Passed on so that resolveWith can log a Poco exception and go on to the next server.
      throw;
    }
    if (!found) out.resize(start);
    return found;
  });
}

}  // namespace ZIB
