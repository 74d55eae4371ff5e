// Base of every REST/WebSocket client of the browser service: one object
// talks to one service port on the local host.
#ifndef HOX_CLIENT_HOX_CLIENT_H_
#define HOX_CLIENT_HOX_CLIENT_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>

#include "hox/client/hox_message_handler.h"
#include "include/cef_base.h"

namespace ZIB {
class HoxClient;
class WsClientMessage;
class WsSubscribeClient;
}  // namespace ZIB

namespace hox {

// REST calls run synchronously on the caller's thread. Subscription data and
// acknowledgements arrive on the client library's WebSocket thread; data
// messages go to the message handler there. The library's and the JSON
// library's exceptions never leave an operation: failures are an empty or
// false result and an error line.
class HoxClient : public virtual CefBase {
 public:
  // A fixed type, so that a value beyond the four is a value the methods
  // can refuse rather than undefined behaviour.
  enum HttpMethod : int { kPost = 0, kPut = 1, kGet = 2, kDelete = 3 };

  // Names to values, serialised in ascending byte order of the names.
  using PropertyMap = std::map<std::string, Poco::Dynamic::Var>;

  // With a handler the client uses it and never deletes it; with null it
  // makes and owns a HoxMessageHandlerImpl. Nothing is connected yet.
  HoxClient(unsigned short port, HoxMessageHandler* message_handler);
  // Makes its own HoxMessageHandlerImpl and gives it the two handlers, which
  // it then owns.
  HoxClient(unsigned short port, HoxMessageHandler* resource_message_handler,
            HoxMessageHandler* element_message_handler);

  // Reference counting for heap clients held by CefRefPtr; the last Release
  // deletes the client and answers true. Any thread.
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // Forgets the handler, unsubscribes every acknowledged URI; from then on no
  // late message of the library reaches this client.
  ~HoxClient() override;

  // Hook run before the first successful preparation; families replace the
  // port from their environment variable here. Non-zero stops Prepare.
  virtual int WillPrepare();
  // Obtains the library's REST and subscription clients for the port once.
  // 0 when prepared (now or before), WillPrepare's non-zero result, or -1.
  virtual int Prepare();
  // Hook run after a successful preparation; does nothing here.
  virtual void DidPrepare();
  // Subscribes to a resource or element URI. The URI counts as subscribed
  // once the service acknowledges it. False when the client could not be
  // prepared or the library refused.
  virtual bool Subscribe(const std::string& uri);

  // The port in use, after preparation applied any environment override.
  unsigned short GetPort();
  // The message handler; not transferred, null after Reset.
  HoxMessageHandler* GetMessageHandler();
  // Switches the delivery of data on the handler on or off.
  void SetEnableHoxData(bool enabled);
  // Forgets the message handler, deleting it when the client made it.
  void Reset();

  // The response of a call that succeeded at the HTTP level (2xx) and at the
  // service level ("status" exactly "ok"); empty otherwise. Backslashes in the
  // URI are sent as slashes. The caller owns the response.
  std::unique_ptr<ZIB::HoxServerResponse> SendHttpRequest(
      const std::string& uri, const std::string& body, HttpMethod method);
  // GET with no body.
  std::unique_ptr<ZIB::HoxServerResponse> SendHttpRequest(
      const std::string& uri);
  // GET: the body's "data" object, or the whole body without "data"; empty
  // when the GET failed or "data" is not an object.
  Poco::JSON::Object::Ptr SendHttpRequestAndGetDataJson(const std::string& uri);
  // GET: the body's "data" array, else empty.
  Poco::JSON::Array::Ptr SendHttpRequestAndGetDataJsonArray(
      const std::string& uri);
  // GET: the body text, else empty.
  std::string SendHttpRequestAndGetBodyString(const std::string& uri);
  // DELETE with no body; true when it succeeded.
  bool Delete(const std::string& uri);
  // POSTs the map to a resource; the new element's URI from the response's
  // Location header, empty on failure.
  std::string CreateElement(const std::string& resource_uri,
                            const PropertyMap& properties);
  // POSTs {name: value} to an element; false without sending for an empty URI.
  bool PostProperty(const std::string& uri, const std::string& name,
                    const std::string& value);
  bool PostProperty(const std::string& uri, const std::string& name,
                    const char* value);
  bool PostProperty(const std::string& uri, const std::string& name, int value);
  bool PostProperty(const std::string& uri, const std::string& name,
                    bool value);
  // POSTs the whole map to an element; false without sending for an empty URI.
  bool PostProperties(const std::string& uri, const PropertyMap& properties);
  // Ends an acknowledged subscription. False, sending nothing, for a URI the
  // service has not acknowledged (yet).
  bool Unsubscribe(const std::string& uri);
  // Unsubscribes every acknowledged URI and forgets them all.
  void UnsubscribeAll();

  // The request for `method` on `uri`, with `body` for POST, PUT and DELETE;
  // null for an unknown method. The caller owns it.
  static std::unique_ptr<ZIB::HoxClientRequest> ResolveHttpMethod(
      const std::string& uri, const std::string& body, HttpMethod method);
  static bool IsHttpResponseStatusOk(int status);
  // True when the body is a JSON object whose "status" is exactly "ok".
  // Throws the JSON library's exception for a body that is no JSON object.
  static bool IsRestResponseStatusOk(const std::string& body);
  // Compact JSON of the map: members in ascending name order, empty values
  // left out, vectors and sets as arrays.
  static std::string MakePropertyJsonString(const PropertyMap& properties);
  // Parses an object; throws the JSON library's exception for other text.
  static Poco::JSON::Object::Ptr ExtractPocoObjFromHoxString(
      const std::string& text);

  // The URIs whose subscription the service acknowledged (a copy).
  std::set<std::string> GetSubscribedUris() const;

  // Run on the library's delivery thread with the URI of a subscription that
  // ended because the connection to the service was lost (the service
  // stopped or restarted); the URI no longer counts as subscribed. Empty:
  // only logged. Set it before subscribing, or with no delivery running.
  using SubscriptionLostCallback = std::function<void(const std::string& uri)>;
  void SetSubscriptionLostCallback(SubscriptionLostCallback callback);

  // Closes the client's WebSocket connection now: a Subscribe waiting for
  // the service's answer returns false at once; the subscriptions end
  // without a lost-subscription call. Any thread.
  void Disconnect();

 protected:
  // The service port; written by the constructor and WillPrepare (which runs
  // under prepare_mutex_), read by the families' logs.
  unsigned short port_;

 private:
  // Stands between the library's callback object and this client, so that a
  // message arriving after the client is gone reaches nobody.
  class SubscriptionGate;

  // The three subscription callbacks, on the library's delivery thread; only
  // the gate calls them. They catch every exception of the JSON library and
  // of the handlers and log it.
  void SubscribeDataCallback(ZIB::WsSubscribeClient& client,
                             const ZIB::WsClientMessage& message);
  void SubscribeSuccessCallback(ZIB::WsSubscribeClient& client,
                                const ZIB::WsClientMessage& message);
  void SubscribeFailCallback(ZIB::WsSubscribeClient& client,
                             const ZIB::WsClientMessage& message);

  // Snapshots taken under prepare_mutex_, for use without it.
  Poco::SharedPtr<ZIB::HoxClient> RestClient();
  Poco::SharedPtr<ZIB::WsSubscribeClient> SubscriptionClient();
  unsigned short GetPortUnprepared();

  // Guards prepared_, hox_client_, ws_client_ and port_ against Prepare on
  // the caller's thread and the library's. Recursive: a family's WillPrepare
  // may read the port through GetPort.
  std::recursive_mutex prepare_mutex_;
  bool prepared_;
  Poco::SharedPtr<ZIB::HoxClient> hox_client_;
  Poco::SharedPtr<ZIB::WsSubscribeClient> ws_client_;

  // Guards subscribed_uris_: written by the acknowledgement callbacks on the
  // library's thread and by Unsubscribe on the caller's.
  mutable std::mutex subscribed_uris_mutex_;
  std::set<std::string> subscribed_uris_;

  // Guards message_handler_ against Reset while a data message is delivered.
  std::recursive_mutex handler_mutex_;
  HoxMessageHandler* message_handler_;
  bool owns_message_handler_;

  std::shared_ptr<SubscriptionGate> gate_;

  // Guarded by handler_mutex_, like the handler it stands beside.
  SubscriptionLostCallback subscription_lost_;

  mutable std::atomic<int> ref_count_;
};

}  // namespace hox

#endif  // HOX_CLIENT_HOX_CLIENT_H_
