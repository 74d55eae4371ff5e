// Calls a resource's request operations in-process, the way the server
// library routes a request, and reads the answer back as JSON.

#ifndef TESTS_CEFSIMPLE_HOX_SERVICE_RESOURCE_TEST_UTIL_H_
#define TESTS_CEFSIMPLE_HOX_SERVICE_RESOURCE_TEST_UTIL_H_

#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/WsResource.h>

namespace hox_test {

struct Answer {
  int status = 0;
  Poco::JSON::Object::Ptr body;
  std::string location;

  Poco::JSON::Object::Ptr data() const { return body->getObject("data"); }
  Poco::JSON::Array::Ptr list() const { return body->getArray("data"); }
};

inline Answer Finish(ZIB::HoxResponse& response) {
  Answer answer;
  answer.status = response.getStatus();
  Poco::JSON::Parser parser;
  answer.body = parser.parse(response.getBody()).extract<Poco::JSON::Object::Ptr>();
  if (response.getHeaders().has("Location")) answer.location = response.getHeaders().get("Location");
  return answer;
}

// "?..." of a path, without the "?".
inline std::string QueryOf(const std::string& path) {
  const auto question = path.find('?');
  return question == std::string::npos ? std::string() : path.substr(question + 1);
}

// Runs one request on `resource`; `id` empty addresses the list. Exceptions
// of the operation pass to the caller, as they would to the server.
inline Answer Call(ZIB::WsResource& resource, const std::string& method, const std::string& id,
                   const std::string& query = std::string(), const std::string& body = std::string()) {
  std::string uri = resource.getURI();
  if (!id.empty()) uri += "/" + id;
  if (!query.empty()) uri += "?" + query;
  ZIB::HoxRequest request(method, uri, body);
  ZIB::HoxResponse response(request.getQueryOption());
  if (method == "GET") {
    id.empty() ? resource.onReadElementList(request, response)
               : resource.onReadElement(id, request, response);
  } else if (method == "POST") {
    id.empty() ? resource.onCreateElement(request, response)
               : resource.onUpdateElement(id, request, response);
  } else if (method == "PUT") {
    id.empty() ? resource.onUpdateElementList(request, response)
               : resource.onUpdateElement(id, request, response);
  } else {
    id.empty() ? resource.onDeleteElementList(request, response)
               : resource.onDeleteElement(id, request, response);
  }
  return Finish(response);
}

// The id at the end of a Location.
inline std::string IdOf(const std::string& location) {
  return location.substr(location.rfind('/') + 1);
}

// The values of `key` over a list answer, joined by ",".
inline std::string Column(const Answer& answer, const std::string& key) {
  std::string column;
  Poco::JSON::Array::Ptr list = answer.list();
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) column += ",";
    column += list->getObject(static_cast<unsigned>(i))->get(key).convert<std::string>();
  }
  return column;
}

inline std::string Stringify(const Poco::Dynamic::Var& value) {
  std::ostringstream text;
  Poco::JSON::Stringifier::stringify(value, text);
  return text.str();
}

}  // namespace hox_test

#endif  // TESTS_CEFSIMPLE_HOX_SERVICE_RESOURCE_TEST_UTIL_H_
