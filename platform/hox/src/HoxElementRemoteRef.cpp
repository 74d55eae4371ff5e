/*
 * Adds port, host and user to a reference, and refuses a bad URI, host or port in the constructor.
 * A reference to a local host name is expanded among the running servers on its port. One to
 * another host is written as its URI, without a network call.
 */
#include <hox/HoxElementRemoteRef.h>

#include <hox/HoxException.h>
#include <hox/HoxObject.h>

#include <Poco/String.h>

namespace ZIB {

namespace {

void checkURI(const std::string& uri) {
  if (uri.empty()) throw InvalidElementReferenceException("empty element URI");
  if (uri[0] != '/') throw InvalidElementReferenceException("element URI is no path", uri);
  for (const char c : uri) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The byte is unsigned because a signed char would make UTF-8 bytes such as 0xC3 negative, and
    // they would then count as control characters.
    if (byte <= 0x20 || byte == 0x7F || c == '?' || c == '#')
      throw InvalidElementReferenceException("element URI with query, fragment, blank or control character", uri);
  }
}

bool isLocalHost(const std::string& host) {
  const std::string lower = Poco::toLower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

}  // namespace

HoxElementRemoteRef::HoxElementRemoteRef(const std::string& uri, Poco::UInt16 port, const std::string& host,
                                         const std::string& user, HoxObject* parent)
    : HoxElementRef(uri, parent), _port(port), _host(host), _user(user), _localHost(isLocalHost(host)) {
  checkURI(uri);
  if (host.empty()) throw InvalidElementReferenceException("empty host", uri);
  if (port == 0) throw InvalidElementReferenceException("port 0", uri);
}

HoxElementRemoteRef::~HoxElementRemoteRef() = default;

Poco::UInt16 HoxElementRemoteRef::getPort() const { return _port; }
const std::string& HoxElementRemoteRef::getHost() const { return _host; }
const std::string& HoxElementRemoteRef::getUser() const { return _user; }

bool HoxElementRemoteRef::refToJSON(Poco::JSON::Object& object, const HoxQueryOption& option, int level) const {
  object.set(HoxObject::KEY_URI, getURI());
  // False means not expanded; the object already holds the URI by then.
  if (!_localHost) return false;
  return resolveLocally(object, option, level, _port);
}

void HoxElementRemoteRef::refToText(std::string& out, const HoxQueryOption& option, int level) const {
  if (!_localHost || !resolveLocallyText(out, option, level, _port)) writeUriOnly(out);
}

}  // namespace ZIB
