// The media peer's synchronous REST client for one service port of the head
// unit, on the service-interface client library.
#ifndef PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_HOX_PEER_REST_CLIENT_H_
#define PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_HOX_PEER_REST_CLIENT_H_

#include <cstdint>
#include <chrono>
#include <memory>
#include <string>

#include <Poco/SharedPtr.h>

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

namespace hox {

// Sends POST, PUT, GET and DELETE requests to one port and accepts an answer
// only when its HTTP status is 2xx and its body is a JSON object whose
// "status" is "ok". Every other outcome is logged and reported as an empty
// result, never as an exception. Holds no lock: calls from several threads
// at once share the library's client, which is safe for that.
class RestClient {
 public:
  // A fixed type, so that a value beyond the four is a value the methods
  // can refuse rather than undefined behaviour.
  enum HttpMethod : int { kPost = 0, kPut = 1, kGet = 2, kDelete = 3 };

  // A new client for `port`; the library's exceptions pass through.
  static std::unique_ptr<RestClient> Create(uint16_t port);

  // Takes the port's client from the library's factory (may throw).
  explicit RestClient(uint16_t port);
  // Removes the port's client from the factory; other holders' handles keep
  // working.
  virtual ~RestClient();

  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // The library request for `method`: a GET never carries a body, the others
  // carry `body` as JSON when it is not empty. Empty for a value above 3.
  std::unique_ptr<ZIB::HoxClientRequest> ResolveHttpMethod(const std::string& uri,
                                                           const std::string& body,
                                                           HttpMethod method);

  // True for 200 to 299.
  static bool IsHttpResponseStatusOk(int32_t status);
  // True when `body` is a JSON object whose "status" is the text "ok". Text
  // that is no JSON object makes the JSON library throw (SendHttpRequest
  // catches it).
  static bool IsRestResponseStatusOk(const std::string& body);

  // Sends the request and waits for the answer. The caller owns the answer;
  // empty when the request could not be made or sent, or the service did
  // not accept it.
  // `answered`, when given, tells whether the service answered at all (any
  // status): false when it could not be reached or gave no answer within
  // the time-out.
  std::unique_ptr<ZIB::HoxServerResponse> SendHttpRequest(const std::string& uri,
                                                          const std::string& body,
                                                          HttpMethod method,
                                                          bool* answered = nullptr);
  // A GET of `uri`.
  std::unique_ptr<ZIB::HoxServerResponse> SendHttpRequest(const std::string& uri);

  // How long a request waits for the connection and for each read or write
  // of its answer before it fails (the library's default is 30 s).
  void SetTimeout(std::chrono::milliseconds timeout);

 private:
  uint16_t port_;
  Poco::SharedPtr<ZIB::HoxClient> hox_client_;
};

}  // namespace hox

#endif  // PEER_MEDIA_NEW_VELMORA_PLAYER_AUDIO_MGMT_HOX_PEER_REST_CLIENT_H_
