/*
 * Turns a URI, a body and a method into one blocking request and reduces the outcome to a response
 * object or null. SendHttpRequest builds the request through ResolveHttpMethod, sends it on the
 * client fetched in the constructor, then applies the HTTP status check and after it the JSON
 * status check. Constructor and destructor address the factory with the same option, rebuilt from
 * port_.
 */
#include "audio_mgmt/hox/peer_rest_client.h"

#include <exception>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/HoxClientFactory.h>

#include "log_message.h"

namespace hox {

namespace {

// The one option under which the port's client is cached: fetched and
// removed with the same values.
ZIB::HoxClientConnectOption RestOptionFor(uint16_t port) {
  return ZIB::HoxClientConnectOption(port, ZIB::HoxClientConnectOption::DEFAULT_HOST, false, false,
                                     ZIB::HoxClientConnectOption::DEFAULT_USER, true);
}

}  // namespace

std::unique_ptr<RestClient> RestClient::Create(uint16_t port) {
  return std::make_unique<RestClient>(port);
}

RestClient::RestClient(uint16_t port) : port_(port) {
  hox_client_ = ZIB::HoxClientFactory::instance().get(RestOptionFor(port_));
}

RestClient::~RestClient() {
  // The handle in hox_client_ is a member, so it is released only after this body: the client is
  // still referenced while the factory drops its entry.
  ZIB::HoxClientFactory::instance().remove(RestOptionFor(port_));
}

std::unique_ptr<ZIB::HoxClientRequest> RestClient::ResolveHttpMethod(const std::string& uri,
                                                                     const std::string& body,
                                                                     HttpMethod method) {
  std::unique_ptr<ZIB::HoxClientRequest> request;
  // As unsigned, a negative value turns into a large one (-1 becomes 4294967295) and ends in the
  // default case like 4 and above.
  switch (static_cast<unsigned>(method)) {
    case kPost:
      request = std::make_unique<ZIB::HoxClientPostRequest>(uri);
      break;
    case kPut:
      request = std::make_unique<ZIB::HoxClientPutRequest>(uri);
      break;
    case kGet:
      // Returns past the body step below, so a body passed with a GET is dropped.
      return std::make_unique<ZIB::HoxClientGetRequest>(uri);
    case kDelete:
      request = std::make_unique<ZIB::HoxClientDeleteRequest>(uri);
      break;
    default:
      return nullptr;
  }
  if (!body.empty()) request->setBody(body, ZIB::HoxClientRequest::MIME_TYPE_JSON);
  return request;
}

bool RestClient::IsHttpResponseStatusOk(int32_t status) {
  return status >= 200 && status <= 299;
}

bool RestClient::IsRestResponseStatusOk(const std::string& body) {
  Poco::JSON::Parser parser;
  Poco::JSON::Object::Ptr object = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
  if (!object->has("status")) {
    PEER_LOG(192) << "IsRestResponseStatusOk" << " fatal: no {status}";
    return false;
  }
  // The comparison is exact: "OK" is refused, and a number such as 200 is compared as the text
  // "200".
  return object->get("status").convert<std::string>() == "ok";
}

std::unique_ptr<ZIB::HoxServerResponse> RestClient::SendHttpRequest(const std::string& uri,
                                                                    const std::string& body,
                                                                    HttpMethod method,
                                                                    bool* answered) {
  // Cleared before the first early return, so the caller reads false also when there is no client
  // or no request.
  if (answered != nullptr) *answered = false;
  if (hox_client_.isNull()) {
    PEER_LOG(192) << "SendHttpRequest" << " hox_client_ is nil";
    return nullptr;
  }
  std::unique_ptr<ZIB::HoxClientRequest> request = ResolveHttpMethod(uri, body, method);
  if (!request) {
    PEER_LOG(192) << "SendHttpRequest" << " failed to resolve a http-method";
    return nullptr;
  }
  auto response = std::make_unique<ZIB::HoxServerResponse>(*request);
  try {
    PEER_LOG(192) << "SendHttpRequest" << request->getBody();
    hox_client_->send(*request, *response);
    // Set once send has returned and before the answer is judged: a 404 gives null with `answered`
    // true, while a throwing send leaves it false.
    if (answered != nullptr) *answered = true;
    // Checked before the body is parsed, so an error page that is not JSON never reaches the
    // parser.
    if (!IsHttpResponseStatusOk(response->getStatus())) {
      PEER_LOG(192) << "SendHttpRequest" << " " << response->getBody();
      return nullptr;
    }
    if (IsRestResponseStatusOk(response->getBody())) return response;
    PEER_LOG(192) << "SendHttpRequest" << " " << response->getBody();
    return nullptr;
  } catch (const std::exception& error) {
    // Parser exceptions arrive here too; `answered` is then already true.
    PEER_LOG(192) << "SendHttpRequest" << " Exception : " << error.what();
    return nullptr;
  }
}

std::unique_ptr<ZIB::HoxServerResponse> RestClient::SendHttpRequest(const std::string& uri) {
  return SendHttpRequest(uri, std::string(), kGet);
}

void RestClient::SetTimeout(std::chrono::milliseconds timeout) {
  if (hox_client_.isNull()) return;
  // Poco::Timespan counts microseconds: 1500 ms becomes 1500000.
  hox_client_->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(timeout.count()) * 1000));
}

}  // namespace hox
