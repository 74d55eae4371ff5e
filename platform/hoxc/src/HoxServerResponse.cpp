/*
 * Receives the outcome of one request: status, reason, headers and body text. HoxClient fills it
 * through the setters after the whole body has been read, so an exchange that fails earlier leaves
 * the previous values in place.
 */
#include <hoxc/HoxServerResponse.h>

#include <hoxc/HoxClientRequest.h>

#include <Poco/JSON/Parser.h>

namespace ZIB {

const std::string HoxServerResponse::HTTP_HEADER_LOCATION = "Location";

// Copies method and URI, so the response does not depend on the request's lifetime. Status 0 means
// no answer has been stored yet.
HoxServerResponse::HoxServerResponse(const HoxClientRequest& request)
    : _requestMethod(request.getMethod()), _requestURI(request.getURI()), _status(0) {}
HoxServerResponse::~HoxServerResponse() = default;

int HoxServerResponse::getStatus() const { return _status; }
const std::string& HoxServerResponse::getReason() const { return _reason; }
const std::string& HoxServerResponse::getBody() const { return _body; }
bool HoxServerResponse::has(const std::string& header) const { return _headers.has(header); }
// An absent header and an empty one both give ""; has() tells them apart.
std::string HoxServerResponse::get(const std::string& header) const { return _headers.get(header, ""); }
const Poco::Net::NameValueCollection& HoxServerResponse::getHeaders() const { return _headers; }

// Parses the text anew on each call, so callers get separate objects. Malformed JSON throws from
// the parser, and a top-level array such as [1] throws Poco::BadCastException from extract.
Poco::JSON::Object::Ptr HoxServerResponse::getBodyAsJSON() const {
  Poco::JSON::Parser parser;
  Poco::Dynamic::Var result = parser.parse(_body);
  return result.extract<Poco::JSON::Object::Ptr>();
}

const std::string& HoxServerResponse::getRequestMethod() const { return _requestMethod; }
const std::string& HoxServerResponse::getRequestURI() const { return _requestURI; }

void HoxServerResponse::setStatus(int status, const std::string& reason) {
  _status = status;
  _reason = reason;
}
void HoxServerResponse::setBody(const std::string& body) { _body = body; }
void HoxServerResponse::setHeaders(const Poco::Net::NameValueCollection& headers) { _headers = headers; }

}  // namespace ZIB
