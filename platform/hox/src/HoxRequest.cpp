/*
 * Splits one received request into method, URI, decoded path, undecoded query and body, and turns
 * the query into options, all in the constructor, so that a malformed path fails before a handler
 * sees the request. The body is parsed only when getBodyAsJSON() first asks for it, and the result
 * is kept for later calls.
 */
#include <hox/HoxRequest.h>

#include <hox/HoxException.h>

#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

namespace ZIB {

HoxRequest::HoxRequest(const std::string& method, const std::string& uri, const std::string& body,
                       const Poco::Net::NameValueCollection& headers)
    : _method(method), _uri(uri), _body(body), _headers(headers) {
  const std::size_t question = uri.find('?');
  // Without a '?' the position is npos, and substr(0, npos) gives the whole URI. "/a%20b?x=1"
  // yields the path "/a b" and the query "x=1".
  const std::string rawPath = uri.substr(0, question);
  _query = question == std::string::npos ? std::string() : uri.substr(question + 1);
  try {
    Poco::URI::decode(rawPath, _path);
  } catch (const Poco::Exception&) {
    throw HoxBadRequestException("malformed path", rawPath);
  }
  _option = HoxQueryOption::fromQuery(_query);
}

HoxRequest::~HoxRequest() = default;

const std::string& HoxRequest::getMethod() const { return _method; }
const std::string& HoxRequest::getURI() const { return _uri; }
const std::string& HoxRequest::getPath() const { return _path; }
const std::string& HoxRequest::getQuery() const { return _query; }
const HoxQueryOption& HoxRequest::getQueryOption() const { return _option; }
const std::string& HoxRequest::getBody() const { return _body; }

Poco::JSON::Object::Ptr HoxRequest::getBodyAsJSON() const {
  if (!_json.isNull()) return _json;
  // An empty or blank body counts as an empty object, so callers get an object to read and no null
  // pointer.
  if (_body.find_first_not_of(" \t\r\n") == std::string::npos) {
    _json = new Poco::JSON::Object;
    return _json;
  }
  Poco::Dynamic::Var parsed;
  try {
    Poco::JSON::Parser parser;
    parsed = parser.parse(_body);
  } catch (const Poco::Exception& error) {
    throw HoxBadRequestException("body is no JSON", error.displayText());
  }
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) throw HoxBadRequestException("body is no JSON object");
  _json = parsed.extract<Poco::JSON::Object::Ptr>();
  return _json;
}

bool HoxRequest::has(const std::string& header) const { return _headers.has(header); }
std::string HoxRequest::get(const std::string& header) const { return _headers.get(header, ""); }

}  // namespace ZIB
