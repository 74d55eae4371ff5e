// One REST request as a resource sees it.
#ifndef HOX_HOX_REQUEST_H
#define HOX_HOX_REQUEST_H

#include <hox/HoxQueryOption.h>

#include <Poco/JSON/Object.h>
#include <Poco/Net/NameValueCollection.h>

#include <string>

namespace ZIB {

/// Method, URI, query option, headers and body of a REST request. The server
/// builds one per request; tests may build their own.
class HoxRequest {
 public:
  /// `uri` is path and query as received; the query option is parsed from
  /// it (HoxBadRequestException for an unusable query).
  HoxRequest(const std::string& method, const std::string& uri, const std::string& body = std::string(),
             const Poco::Net::NameValueCollection& headers = Poco::Net::NameValueCollection());
  ~HoxRequest();

  const std::string& getMethod() const;
  /// Path and query as received.
  const std::string& getURI() const;
  /// The path alone, percent-decoded.
  const std::string& getPath() const;
  /// The query text (without "?"); empty without one.
  const std::string& getQuery() const;
  /// The options of the query; always has data.
  const HoxQueryOption& getQueryOption() const;
  /// The body text exactly as received.
  const std::string& getBody() const;
  /// The body as a JSON object: an empty body gives an empty object; a body
  /// that is not a JSON object throws HoxBadRequestException (answered 400).
  Poco::JSON::Object::Ptr getBodyAsJSON() const;
  /// Headers of the request.
  bool has(const std::string& header) const;
  std::string get(const std::string& header) const;

 private:
  std::string _method;
  std::string _uri;
  std::string _path;
  std::string _query;
  HoxQueryOption _option;
  std::string _body;
  Poco::Net::NameValueCollection _headers;
  mutable Poco::JSON::Object::Ptr _json;
};

}  // namespace ZIB

#endif
