/*
 * Describes one HTTP request as plain data: method, URI and an optional body with its content
 * type. The subclasses merely fix the method. HoxClient reads the getters while sending and does
 * not change the request, so it can send the same one again on a fresh connection.
 */
#include <hoxc/HoxClientRequest.h>

#include <sstream>

namespace ZIB {

const std::string HoxClientRequest::METHOD_POST = "POST";
const std::string HoxClientRequest::METHOD_PUT = "PUT";
const std::string HoxClientRequest::METHOD_GET = "GET";
const std::string HoxClientRequest::METHOD_DELETE = "DELETE";
const std::string HoxClientRequest::MIME_TYPE_JSON = "application/json";

HoxClientRequest::HoxClientRequest(const std::string& method, const std::string& uri)
    : _method(method), _uri(uri), _hasBody(false) {}
HoxClientRequest::~HoxClientRequest() = default;

// Marks the body as present even when the text is empty; the client then still sends a content
// type, with length 0.
void HoxClientRequest::setBody(const std::string& body, const std::string& contentType) {
  _body = body;
  _contentType = contentType;
  _hasBody = true;
}

// Serializes at once, so later changes to the object do not reach the request.
void HoxClientRequest::setBody(const Poco::JSON::Object& object) {
  std::ostringstream text;
  object.stringify(text);
  setBody(text.str(), MIME_TYPE_JSON);
}

const std::string& HoxClientRequest::getMethod() const { return _method; }
// May be empty; the client then asks for "/".
const std::string& HoxClientRequest::getURI() const { return _uri; }
const std::string& HoxClientRequest::getBody() const { return _body; }
const std::string& HoxClientRequest::getContentType() const { return _contentType; }
bool HoxClientRequest::hasBody() const { return _hasBody; }

// A PUT to "/x" with body {"a":1} gives: PUT /x {"a":1}. The body appears in full, whatever its
// length.
std::string HoxClientRequest::toString() const {
  std::string text = _method + " " + _uri;
  if (_hasBody) text += " " + _body;
  return text;
}

std::ostream& operator<<(std::ostream& stream, const HoxClientRequest& request) {
  return stream << request.toString();
}

HoxClientPostRequest::HoxClientPostRequest(const std::string& uri) : HoxClientRequest(METHOD_POST, uri) {}
HoxClientPutRequest::HoxClientPutRequest(const std::string& uri) : HoxClientRequest(METHOD_PUT, uri) {}
HoxClientGetRequest::HoxClientGetRequest(const std::string& uri) : HoxClientRequest(METHOD_GET, uri) {}
HoxClientDeleteRequest::HoxClientDeleteRequest(const std::string& uri) : HoxClientRequest(METHOD_DELETE, uri) {}

}  // namespace ZIB
