// One REST request to a service.
#ifndef HOXC_HOX_CLIENT_REQUEST_H
#define HOXC_HOX_CLIENT_REQUEST_H

#include <Poco/JSON/Object.h>

#include <ostream>
#include <string>

namespace ZIB {

/// A REST request: method, URI (path and query on the service) and an
/// optional body with its content type. Sent with HoxClient::send.
class HoxClientRequest {
 public:
  static const std::string METHOD_POST;    ///< "POST"
  static const std::string METHOD_PUT;     ///< "PUT"
  static const std::string METHOD_GET;     ///< "GET"
  static const std::string METHOD_DELETE;  ///< "DELETE"
  static const std::string MIME_TYPE_JSON; ///< "application/json"

  /// Builds a request without body.
  HoxClientRequest(const std::string& method, const std::string& uri);
  virtual ~HoxClientRequest();

  /// Sets the body text and its content type (MIME_TYPE_JSON for JSON).
  void setBody(const std::string& body, const std::string& contentType = MIME_TYPE_JSON);
  /// Sets the body to the compact JSON text of `object`, as MIME_TYPE_JSON.
  void setBody(const Poco::JSON::Object& object);

  const std::string& getMethod() const;
  const std::string& getURI() const;
  /// The body text; empty when no body was set.
  const std::string& getBody() const;
  /// The content type of the body; empty when no body was set.
  const std::string& getContentType() const;
  bool hasBody() const;

  /// "METHOD uri" followed by the body when there is one, for log lines.
  std::string toString() const;

 private:
  std::string _method;
  std::string _uri;
  std::string _body;
  std::string _contentType;
  bool _hasBody;
};

/// Writes request.toString().
std::ostream& operator<<(std::ostream& stream, const HoxClientRequest& request);

/// A POST request (creates an element on a resource URI, changes an element).
class HoxClientPostRequest : public HoxClientRequest {
 public:
  explicit HoxClientPostRequest(const std::string& uri);
};

/// A PUT request (changes an element or every element of a list).
class HoxClientPutRequest : public HoxClientRequest {
 public:
  explicit HoxClientPutRequest(const std::string& uri);
};

/// A GET request (reads an element or a list).
class HoxClientGetRequest : public HoxClientRequest {
 public:
  explicit HoxClientGetRequest(const std::string& uri);
};

/// A DELETE request (deletes an element, some of its attributes, or a list).
class HoxClientDeleteRequest : public HoxClientRequest {
 public:
  explicit HoxClientDeleteRequest(const std::string& uri);
};

}  // namespace ZIB

#endif
