// The answer of a service to one REST request.
#ifndef HOXC_HOX_SERVER_RESPONSE_H
#define HOXC_HOX_SERVER_RESPONSE_H

#include <Poco/JSON/Object.h>
#include <Poco/Net/NameValueCollection.h>

#include <string>

namespace ZIB {

class HoxClientRequest;

/// Holds what a service answered to a request: HTTP status and reason, the
/// headers and the body text. Built empty for a request and filled by
/// HoxClient::send.
class HoxServerResponse {
 public:
  /// "Location": the header that carries the URI of a created element.
  static const std::string HTTP_HEADER_LOCATION;

  /// Builds an empty response (status 0) for `request`. The response keeps a
  /// copy of the request's method and URI, not a reference to the request.
  explicit HoxServerResponse(const HoxClientRequest& request);
  virtual ~HoxServerResponse();

  /// The HTTP status, 0 until the response was filled.
  int getStatus() const;
  /// The HTTP reason phrase, such as "OK" or "Not Found".
  const std::string& getReason() const;
  /// The body text exactly as received.
  const std::string& getBody() const;
  /// Whether a header of that name (case-insensitive) came with the answer.
  bool has(const std::string& header) const;
  /// The value of that header; the empty text when it is missing.
  std::string get(const std::string& header) const;
  /// Every header of the answer.
  const Poco::Net::NameValueCollection& getHeaders() const;
  /// The body parsed as a JSON object. A body that is not JSON fails with the
  /// JSON library's exception (Poco::JSON::JSONException or a subclass); JSON
  /// that is no object fails with Poco::BadCastException.
  Poco::JSON::Object::Ptr getBodyAsJSON() const;

  /// Method and URI of the request this response answers.
  const std::string& getRequestMethod() const;
  const std::string& getRequestURI() const;

  /// Fills the response; HoxClient::send calls it.
  void setStatus(int status, const std::string& reason);
  void setBody(const std::string& body);
  void setHeaders(const Poco::Net::NameValueCollection& headers);

 private:
  std::string _requestMethod;
  std::string _requestURI;
  int _status;
  std::string _reason;
  std::string _body;
  Poco::Net::NameValueCollection _headers;
};

}  // namespace ZIB

#endif
