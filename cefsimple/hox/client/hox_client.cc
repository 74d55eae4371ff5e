/*
 * Sends REST requests and keeps WebSocket subscriptions to one service port. Prepare connects both
 * library clients on first use; requests and Subscribe call it themselves and then check whether a
 * client exists. Every REST call ends in SendHttpRequest, which returns a response only if both
 * the HTTP status and the body's "status" report success. Incoming messages pass from the library
 * through GatedCallback and SubscriptionGate to the Subscribe*Callback methods, which feed the
 * message handler or update the set of subscribed URIs. Separate mutexes guard preparation, the
 * handler with the lost callback, and the URI set.
 */
#include "hox/client/hox_client.h"

#include <algorithm>
#include <sstream>
#include <typeinfo>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientFactory.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClient.h>
#include <hoxc/WsSubscribeClientFactory.h>
#include <hoxc/WsSubscribeCondition.h>

#include "hox/client/hox_log.h"
#include "hox/client/hox_message_handler_impl.h"

namespace hox {

namespace {

// With this code SubscribeFailCallback forgets the URI without calling the lost callback.
constexpr int kSubscriptionGone = 410;
// The library's code for a subscription ended by a lost connection.
constexpr int kConnectionLost = 503;

// Poco's what() gives only the exception's name; its display text carries the
// reason.
std::string ExceptionText(const std::exception& e) {
  // The catch sites hold a std::exception reference, so the Poco type has to be recovered at run
  // time.
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
    return poco->displayText();
  return e.what();
}

// The subscribed URI of an acknowledgement or failure: "event" without a
// "#suffix" the service may append.
std::string EventUri(const Poco::JSON::Object& object) {
  // A missing "event" makes the conversion throw, so callers test for it first.
  const std::string event = object.get("event").convert<std::string>();
  // "/a/b#3" becomes "/a/b". Without a '#', find returns npos and the whole text is kept.
  return event.substr(0, event.find('#'));
}

// Shared by the REST and the WebSocket client, so both reach the same host and port.
ZIB::HoxClientConnectOption MakeConnectOption(unsigned short port) {
  return ZIB::HoxClientConnectOption(
      port, ZIB::HoxClientConnectOption::DEFAULT_HOST, false, false,
      ZIB::HoxClientConnectOption::DEFAULT_USER, true);
}

}  // namespace

// The library keeps a subscription's callback object for as long as it likes,
// possibly longer than the client lives. The callback object therefore points
// at this gate, which it keeps alive, and the client detaches itself from the
// gate before it goes away; a message in delivery finishes first.
class HoxClient::SubscriptionGate {
 public:
  explicit SubscriptionGate(HoxClient* client) : client_(client) {}

  // Waits for a message in delivery, then lets no further message through.
  void Detach() {
    // Blocks while another thread is inside a callback. The thread that destroys a client must
    // therefore not hold a lock that a running listener is waiting for.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    client_ = nullptr;
  }

  // The lock is held for the whole delivery, not just the pointer test; otherwise the client could
  // be destroyed between the test and the end of the call.
  void OnData(ZIB::WsSubscribeClient& ws, const ZIB::WsClientMessage& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (client_)
      client_->SubscribeDataCallback(ws, message);
  }
  void OnSuccess(ZIB::WsSubscribeClient& ws,
                 const ZIB::WsClientMessage& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Null once detached; a late acknowledgement is then dropped.
    if (client_)
      client_->SubscribeSuccessCallback(ws, message);
  }
  void OnFailure(ZIB::WsSubscribeClient& ws,
                 const ZIB::WsClientMessage& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (client_)
      client_->SubscribeFailCallback(ws, message);
  }

 private:
  // Recursive: a listener may destroy its client from within a callback.
  std::recursive_mutex mutex_;
  // Not owned; read and cleared only under mutex_ after construction.
  HoxClient* client_;
};

namespace {

// The library's callback template on the gate, owning a share of the gate.
// A message the template cannot classify (no "status") is logged here rather
// than thrown into the library's thread.
template <class Gate>
class GatedCallback : public ZIB::WsClientMessageCallback<Gate> {
 public:
  // The base class gets a raw pointer, so gate_ must hold a share for as long as this object
  // exists. The pointer is taken from the parameter because gate_ is initialized after the base.
  explicit GatedCallback(const std::shared_ptr<Gate>& gate)
      : ZIB::WsClientMessageCallback<Gate>(gate.get(), &Gate::OnData,
                                           &Gate::OnSuccess, &Gate::OnFailure),
        gate_(gate) {}

  void onMessage(ZIB::WsSubscribeClient& client,
                 const ZIB::WsClientMessage& message) override {
    try {
      ZIB::WsClientMessageCallback<Gate>::onMessage(client, message);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Subscribe message dropped: " << ExceptionText(e);
    }
  }

 private:
  std::shared_ptr<Gate> gate_;
};

}  // namespace

// A handler passed in stays the caller's and is not deleted here; null means a default one is
// created and owned. The reference count starts at 0, so a holder must call AddRef before its
// Release.
HoxClient::HoxClient(unsigned short port, HoxMessageHandler* message_handler)
    : port_(port),
      prepared_(false),
      message_handler_(message_handler),
      owns_message_handler_(message_handler == nullptr),
      gate_(std::make_shared<SubscriptionGate>(this)),
      ref_count_(0) {
  if (!message_handler_)
    message_handler_ = new HoxMessageHandlerImpl();
}

// The default handler made by the delegated constructor is kept, and the two given handlers are
// plugged into it.
HoxClient::HoxClient(unsigned short port,
                     HoxMessageHandler* resource_message_handler,
                     HoxMessageHandler* element_message_handler)
    : HoxClient(port, nullptr) {
  message_handler_->SetResourceMessageHandler(resource_message_handler);
  message_handler_->SetElementMessageHandler(element_message_handler);
}

HoxClient::~HoxClient() {
  // Detaching comes first so that no gated callback is using the handler when Reset deletes it.
  // Unsubscribing comes last and still needs ws_client_ and the URI set, which are destroyed only
  // after this body.
  gate_->Detach();
  Reset();
  UnsubscribeAll();
}

void HoxClient::AddRef() const {
  // Relaxed order is enough, as taking a reference publishes no other data.
  ref_count_.fetch_add(1, std::memory_order_relaxed);
}

bool HoxClient::Release() const {
  // fetch_sub returns the old value, so 1 means this was the last reference. The acquire-release
  // order makes writes by other former holders visible before the delete. After a true result the
  // object must not be touched.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return true;
  }
  return false;
}

bool HoxClient::HasOneRef() const {
  return ref_count_.load(std::memory_order_acquire) == 1;
}

// Hook for subclasses, run before connecting; a value other than 0 aborts Prepare and becomes its
// result.
int HoxClient::WillPrepare() {
  return 0;
}

// Returns 0 once both library clients exist. A failure leaves prepared_ false, so the next call
// tries again from WillPrepare on. The lock makes concurrent first callers wait for one attempt
// instead of connecting twice.
int HoxClient::Prepare() {
  std::lock_guard<std::recursive_mutex> lock(prepare_mutex_);
  if (prepared_)
    return 0;
  const int will_prepare = WillPrepare();
  if (will_prepare != 0) {
    LOG(ERROR) << " failed to WillPrepare() ->" << will_prepare;
    return will_prepare;
  }
  try {
    // port_ is read only now because WillPrepare may have changed it.
    hox_client_ = ZIB::HoxClientFactory::instance().get(MakeConnectOption(port_));
    ws_client_ =
        ZIB::WsSubscribeClientFactory::instance().get(MakeConnectOption(port_));
    if (hox_client_.isNull() || ws_client_.isNull()) {
      LOG(ERROR) << "Prepare"
                 << " failed to construct HoxClient | WsSubscribeClient";
      return -1;
    }
  } catch (const ZIB::HoxClientException& e) {
    LOG(ERROR) << "Prepare" << " HoxClientException : " << e.what();
    return -1;
  } catch (const Poco::Net::ConnectionResetException& e) {
    LOG(ERROR) << "Prepare" << " ConnectionResetException : " << e.displayText();
    return -1;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Prepare" << " Unhandled Exception : " << ExceptionText(e);
    return -1;
  }
  // Runs with prepare_mutex_ held and before prepared_ is set, and only after both clients were
  // obtained.
  DidPrepare();
  prepared_ = true;
  return 0;
}

void HoxClient::DidPrepare() {}

unsigned short HoxClient::GetPort() {
  // Preparing first lets a port override take effect. If preparing fails, the current port_ is
  // returned all the same.
  Prepare();
  std::lock_guard<std::recursive_mutex> lock(prepare_mutex_);
  return port_;
}

// The pointer is valid only until Reset or the destructor; after Reset this returns null.
HoxMessageHandler* HoxClient::GetMessageHandler() {
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  return message_handler_;
}

void HoxClient::SetEnableHoxData(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  if (message_handler_)
    message_handler_->SetHoxDataEnabled(enabled);
}

// SubscribeDataCallback holds the same mutex while it uses the handler, so another thread cannot
// delete it in the middle of a message. Afterwards data messages are dropped, and a second call
// does nothing.
void HoxClient::Reset() {
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  if (owns_message_handler_)
    delete message_handler_;
  message_handler_ = nullptr;
  owns_message_handler_ = false;
}

// Returns a shared copy, so the caller can run a slow request without holding prepare_mutex_.
Poco::SharedPtr<ZIB::HoxClient> HoxClient::RestClient() {
  std::lock_guard<std::recursive_mutex> lock(prepare_mutex_);
  return hox_client_;
}

Poco::SharedPtr<ZIB::WsSubscribeClient> HoxClient::SubscriptionClient() {
  std::lock_guard<std::recursive_mutex> lock(prepare_mutex_);
  return ws_client_;
}

// For callers that have just run Prepare: GetPort would start a second connection attempt if the
// first had failed.
unsigned short HoxClient::GetPortUnprepared() {
  std::lock_guard<std::recursive_mutex> lock(prepare_mutex_);
  return port_;
}

// Builds the library request for a method; null for a value outside the enum, which
// SendHttpRequest reports as a failure.
std::unique_ptr<ZIB::HoxClientRequest> HoxClient::ResolveHttpMethod(
    const std::string& uri, const std::string& body, HttpMethod method) {
  std::unique_ptr<ZIB::HoxClientRequest> request;
  switch (method) {
    case kPost:
      request.reset(new ZIB::HoxClientPostRequest(uri));
      break;
    case kPut:
      request.reset(new ZIB::HoxClientPutRequest(uri));
      break;
    case kGet:
      // A GET never carries a body.
      return std::unique_ptr<ZIB::HoxClientRequest>(
          new ZIB::HoxClientGetRequest(uri));
    // Unlike GET, a DELETE falls through to the body step and carries a body if one is given.
    case kDelete:
      request.reset(new ZIB::HoxClientDeleteRequest(uri));
      break;
    default:
      return nullptr;
  }
  // An empty body sets neither content nor JSON type.
  if (!body.empty())
    request->setBody(body, ZIB::HoxClientRequest::MIME_TYPE_JSON);
  return request;
}

bool HoxClient::IsHttpResponseStatusOk(int status) {
  // 200 and 299 both count as success; 300 does not.
  return status >= 200 && status <= 299;
}

// {"status":"ok"} passes, while any other status text or a missing member fails. Text that is not
// a JSON object throws, which SendHttpRequest catches and turns into a null response.
bool HoxClient::IsRestResponseStatusOk(const std::string& body) {
  Poco::JSON::Object::Ptr object = ExtractPocoObjFromHoxString(body);
  if (!object->has("status")) {
    LOG(ERROR) << "IsRestResponseStatusOk" << " It must contain {status}";
    return false;
  }
  return object->get("status").convert<std::string>() == "ok";
}

// Central path for all REST calls. A non-null result means the service accepted the request; every
// failure is logged and gives null, so callers need no handling of their own for the exceptions
// caught below.
std::unique_ptr<ZIB::HoxServerResponse> HoxClient::SendHttpRequest(
    const std::string& uri, const std::string& body, HttpMethod method) {
  // The result is not needed here, because a failed connection shows as a null client below.
  Prepare();
  std::string path = uri;
  // Turns "\a\b" into "/a/b"; this applies to the whole URI, query included.
  std::replace(path.begin(), path.end(), '\\', '/');

  Poco::SharedPtr<ZIB::HoxClient> rest = RestClient();
  const unsigned short port = GetPortUnprepared();
  if (rest.isNull()) {
    LOG(ERROR) << "SendHttpRequest" << " hox_client_ is nil";
    return nullptr;
  }
  std::unique_ptr<ZIB::HoxClientRequest> request =
      ResolveHttpMethod(path, body, method);
  if (!request) {
    LOG(ERROR) << "SendHttpRequest" << " failed to resolve a http-method";
    return nullptr;
  }
  try {
    std::unique_ptr<ZIB::HoxServerResponse> response(
        new ZIB::HoxServerResponse(*request));
    // Method and URI only: a body may carry what the user typed into a
    // password field.
    LOG(INFO) << LogPrefix("HoxClient", "SendHttpRequest") << " " << port
              << " " << path << " " << request->getMethod();
    rest->send(*request, *response);
    LOG(INFO) << LogPrefix("HoxClient", "SendHttpRequest") << " "
              << response->getStatus() << " " << port << " " << path;
    // The two checks are separate because a reply can arrive with HTTP 200 and still report an
    // error in its body.
    if (!IsHttpResponseStatusOk(response->getStatus())) {
      LOG(ERROR) << "SendHttpRequest" << " status: " << response->getStatus()
                 << " " << response->getBody();
      return nullptr;
    }
    if (!IsRestResponseStatusOk(response->getBody())) {
      LOG(ERROR) << "SendHttpRequest" << " " << response->getBody() << " "
                 << port << ":" << path;
      return nullptr;
    }
    return response;
  } catch (const ZIB::HoxClientException& e) {
    LOG(ERROR) << "SendHttpRequest" << " HoxClientException : " << e.what()
               << " " << port << ":" << path;
  } catch (const Poco::Net::ConnectionResetException& e) {
    LOG(ERROR) << "SendHttpRequest" << " ConnectionResetException : "
               << e.displayText() << " " << port << ":" << path;
  } catch (const std::exception& e) {
    LOG(ERROR) << "SendHttpRequest" << " Unhandled Exception : "
               << ExceptionText(e) << " " << port << ":" << path;
  }
  return nullptr;
}

std::unique_ptr<ZIB::HoxServerResponse> HoxClient::SendHttpRequest(
    const std::string& uri) {
  return SendHttpRequest(uri, std::string(), kGet);
}

// Returns the object under "data", or the whole body when there is no such member. Null stands for
// a failed request or a "data" that is not an object.
Poco::JSON::Object::Ptr HoxClient::SendHttpRequestAndGetDataJson(
    const std::string& uri) {
  std::unique_ptr<ZIB::HoxServerResponse> response = SendHttpRequest(uri);
  if (!response)
    return nullptr;
  try {
    Poco::JSON::Object::Ptr body = ExtractPocoObjFromHoxString(response->getBody());
    if (!body->has("data"))
      return body;
    // extract demands the exact held type and throws on a mismatch, for example when "data" is an
    // array.
    return body->get("data").extract<Poco::JSON::Object::Ptr>();
  } catch (const std::exception& e) {
    LOG(ERROR) << "SendHttpRequestAndGetDataJson" << " data is no object: "
               << ExceptionText(e) << " " << uri;
    return nullptr;
  }
}

Poco::JSON::Array::Ptr HoxClient::SendHttpRequestAndGetDataJsonArray(
    const std::string& uri) {
  std::unique_ptr<ZIB::HoxServerResponse> response = SendHttpRequest(uri);
  if (!response)
    return nullptr;
  try {
    Poco::JSON::Object::Ptr body = ExtractPocoObjFromHoxString(response->getBody());
    // Unlike the object variant, a reply without "data" gives null, since the body itself is an
    // object and cannot stand in for an array.
    if (!body->has("data"))
      return nullptr;
    const Poco::Dynamic::Var data = body->get("data");
    // The array may be held by pointer or by value; extracting the wrong one would throw, so the
    // type is tested first. The by-value form is copied into a new array that outlives the
    // response.
    if (data.type() == typeid(Poco::JSON::Array::Ptr))
      return data.extract<Poco::JSON::Array::Ptr>();
    if (data.type() == typeid(Poco::JSON::Array))
      return new Poco::JSON::Array(data.extract<Poco::JSON::Array>());
  } catch (const std::exception& e) {
    LOG(ERROR) << "SendHttpRequestAndGetDataJsonArray" << " "
               << ExceptionText(e) << " " << uri;
  }
  return nullptr;
}

// An empty result means failure, since a successful body has to contain at least its "status".
std::string HoxClient::SendHttpRequestAndGetBodyString(const std::string& uri) {
  std::unique_ptr<ZIB::HoxServerResponse> response = SendHttpRequest(uri);
  return response ? response->getBody() : std::string();
}

bool HoxClient::Delete(const std::string& uri) {
  return SendHttpRequest(uri, std::string(), kDelete) != nullptr;
}

// Posts the properties to the list and takes the new element's URI from the Location header. The
// result is empty if the request failed, and also if it succeeded without that header.
std::string HoxClient::CreateElement(const std::string& resource_uri,
                                     const PropertyMap& properties) {
  std::unique_ptr<ZIB::HoxServerResponse> response = SendHttpRequest(
      resource_uri, MakePropertyJsonString(properties), kPost);
  if (!response) {
    LOG(ERROR) << "HoxClient" << "::" << "CreateElement" << " Fail no return";
    return std::string();
  }
  if (!response->has(ZIB::HoxServerResponse::HTTP_HEADER_LOCATION))
    return std::string();
  return response->get(ZIB::HoxServerResponse::HTTP_HEADER_LOCATION);
}

bool HoxClient::PostProperty(const std::string& uri, const std::string& name,
                             const std::string& value) {
  return PostProperties(uri, PropertyMap{{name, value}});
}

// Without this overload a char pointer would convert to bool rather than std::string, and the text
// would be sent as true. Null is sent as an empty string.
bool HoxClient::PostProperty(const std::string& uri, const std::string& name,
                             const char* value) {
  return PostProperty(uri, name, std::string(value ? value : ""));
}

bool HoxClient::PostProperty(const std::string& uri, const std::string& name,
                             int value) {
  return PostProperties(uri, PropertyMap{{name, value}});
}

bool HoxClient::PostProperty(const std::string& uri, const std::string& name,
                             bool value) {
  return PostProperties(uri, PropertyMap{{name, value}});
}

bool HoxClient::PostProperties(const std::string& uri,
                               const PropertyMap& properties) {
  // Checked before the JSON is built, so an empty URI causes neither a request nor a connection
  // attempt.
  if (uri.empty())
    return false;
  return SendHttpRequest(uri, MakePropertyJsonString(properties), kPost) !=
         nullptr;
}

// Writes the properties as one JSON object and leaves out empty values. For example, "state" =
// "idle" and "ids" = a std::set<int> of 2 and 1 give {"ids":[1,2],"state":"idle"}.
std::string HoxClient::MakePropertyJsonString(const PropertyMap& properties) {
  // Poco's object keeps its members in a sorted map, so they come out in
  // ascending byte order of their names.
  Poco::JSON::Object object;
  for (const auto& property : properties) {
    const Poco::Dynamic::Var& value = property.second;
    if (value.isEmpty())
      continue;
    const std::type_info& type = value.type();
    // Containers are recognized by exact type and rebuilt as JSON arrays; an empty one becomes [].
    // A type added here also needs its own branch below, because the final else assumes
    // std::vector<int> and extract would throw for anything else.
    if (type == typeid(std::vector<Poco::Dynamic::Var>) ||
        type == typeid(std::set<int>) || type == typeid(std::set<std::string>) ||
        type == typeid(std::vector<std::string>) ||
        type == typeid(std::vector<int>)) {
      Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
      if (type == typeid(std::vector<Poco::Dynamic::Var>)) {
        for (const auto& item : value.extract<std::vector<Poco::Dynamic::Var>>())
          array->add(item);
      } else if (type == typeid(std::set<int>)) {
        for (int item : value.extract<std::set<int>>())
          array->add(item);
      } else if (type == typeid(std::set<std::string>)) {
        for (const std::string& item : value.extract<std::set<std::string>>())
          array->add(item);
      } else if (type == typeid(std::vector<std::string>)) {
        for (const std::string& item : value.extract<std::vector<std::string>>())
          array->add(item);
      } else {
        for (int item : value.extract<std::vector<int>>())
          array->add(item);
      }
      object.set(property.first, array);
    } else {
      // Scalars, strings and ready-made JSON values keep their type, so true is written as true
      // and not as "true".
      object.set(property.first, value);
    }
  }
  std::ostringstream text;
  // Indent 0 writes compact text without line breaks.
  object.stringify(text, 0);
  return text.str();
}

// Throws for malformed JSON and for a top level that is not an object, such as "[1]". Callers
// therefore run it inside a try block.
Poco::JSON::Object::Ptr HoxClient::ExtractPocoObjFromHoxString(
    const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// True means the library accepted the subscription and the URI is recorded for UnsubscribeAll.
// Messages may arrive on the delivery thread before this returns, so handlers must be set
// beforehand.
bool HoxClient::Subscribe(const std::string& uri) {
  Prepare();
  const unsigned short port = GetPortUnprepared();
  LOG(INFO) << LogPrefix("HoxClient", "Subscribe") << " try " << port << ":"
            << uri << " ...";
  Poco::SharedPtr<ZIB::WsSubscribeClient> ws = SubscriptionClient();
  if (ws.isNull()) {
    // Not prepared: nothing was subscribed, so do not claim it was.
    LOG(ERROR) << "Subscribe" << " " << port << ":" << uri << " failed";
    return false;
  }
  try {
    // Each subscription gets its own callback object, but all of them share the client's one gate,
    // so a single Detach silences them together.
    Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback(
        new GatedCallback<SubscriptionGate>(gate_));
    ZIB::WsSubscribeCondition condition(
        uri, 0, 0, ZIB::WsSubscribeCondition::NO_AUTH_TOKEN, false);
    if (!ws->subscribe(condition, callback)) {
      LOG(ERROR) << "Subscribe" << " " << port << ":" << uri << " failed";
      return false;
    }
    // Recorded at the answer: its acknowledgement reaches the delivery thread
    // later, behind whatever that thread is busy with, and a caller that
    // stops meanwhile must still be able to end the subscription.
    std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
    // The later acknowledgement inserts the same URI again, which a set ignores.
    subscribed_uris_.insert(uri);
  } catch (const ZIB::HoxClientException& e) {
    LOG(ERROR) << "Subscribe" << " HoxClientException : " << e.what() << ": "
               << port << ":" << uri << " failed";
    return false;
  } catch (const Poco::Net::ConnectionResetException& e) {
    LOG(ERROR) << "Subscribe" << " ConnectionResetException : "
               << e.displayText() << ": " << port << ":" << uri << " failed";
    return false;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Subscribe" << " Unhandled Exception : " << ExceptionText(e)
               << ": " << port << ":" << uri << " failed";
    return false;
  }
  LOG(INFO) << LogPrefix("HoxClient", "Subscribe") << " " << port << ":" << uri
            << " successed";
  return true;
}

// True only if the library confirmed the end of a recorded subscription. The URI must be the exact
// text given to Subscribe, query included.
bool HoxClient::Unsubscribe(const std::string& uri) {
  bool answer = false;
  // No Prepare here: a client that never connected has nothing to end.
  Poco::SharedPtr<ZIB::WsSubscribeClient> ws = SubscriptionClient();
  bool subscribed = false;
  {
    // The lock covers only the lookup. Holding it during the library call would block the delivery
    // thread, whose callbacks update the same set.
    std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
    subscribed = subscribed_uris_.count(uri) != 0;
  }
  if (ws.isNull()) {
    LOG(INFO) << LogPrefix("HoxClient", "Unsubscribe") << " ws_client_ is nullptr";
  } else if (!subscribed) {
    LOG(INFO) << LogPrefix("HoxClient", "Unsubscribe") << " " << uri
              << " is not subscribed";
  } else {
    try {
      if (ws->unsubscribe(uri)) {
        answer = true;
        std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
        // Erased only on success, so after a failure the URI stays recorded and the call can be
        // repeated.
        subscribed_uris_.erase(uri);
      }
    } catch (const ZIB::HoxClientException& e) {
      LOG(INFO) << LogPrefix("HoxClient", "Unsubscribe")
                << " HoxClientException: " << e.what();
    } catch (const std::exception& e) {
      LOG(INFO) << LogPrefix("HoxClient", "Unsubscribe")
                << " Unhandled Exception: " << ExceptionText(e);
    }
  }
  LOG(INFO) << LogPrefix("HoxClient", "Unsubscribe") << " " << uri
            << (answer ? " successed" : " failed");
  return answer;
}

void HoxClient::UnsubscribeAll() {
  // Walks a copy, because Unsubscribe erases from the set and would invalidate the iteration.
  for (const std::string& uri : GetSubscribedUris())
    Unsubscribe(uri);
  std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
  // Also forgets URIs whose unsubscribe failed, so these are not tried again.
  subscribed_uris_.clear();
}

// The callback runs with handler_mutex_ held, so replacing it from another thread waits for a call
// in progress. An empty callback turns the notice off.
void HoxClient::SetSubscriptionLostCallback(SubscriptionLostCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  subscription_lost_ = std::move(callback);
}

// Leaves the URI set and prepared_ as they are; a later Subscribe reuses the same library client.
void HoxClient::Disconnect() {
  Poco::SharedPtr<ZIB::WsSubscribeClient> ws = SubscriptionClient();
  if (ws.isNull()) return;
  try {
    ws->disconnect();
  } catch (const std::exception& e) {
    LOG(INFO) << LogPrefix("HoxClient", "Disconnect") << " " << ExceptionText(e);
  }
}

// Returns a copy, so the caller can iterate while the delivery thread changes the set.
std::set<std::string> HoxClient::GetSubscribedUris() const {
  std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
  return subscribed_uris_;
}

void HoxClient::SubscribeDataCallback(ZIB::WsSubscribeClient& client,
                                      const ZIB::WsClientMessage& message) {
  (void)client;
  // Held until the handler returns, so Reset, SetEnableHoxData and GetMessageHandler on other
  // threads wait for slow listeners.
  std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
  if (!message_handler_)
    return;
  try {
    Poco::JSON::Object::Ptr object =
        ExtractPocoObjFromHoxString(message.getText());
    if (object.isNull()) {
      LOG(ERROR) << "Data Error: " << message.getText();
      return;
    }
    // An exception from a listener or a failed value conversion ends up in the catch below, so one
    // bad message does not stop later ones.
    message_handler_->OnHoxData(object);
  } catch (const std::exception& e) {
    // The message text is left out: a speller's value may be a password.
    LOG(ERROR) << "Data Error: " << ExceptionText(e) << " (event "
               << message.getEvent() << ")";
  }
}

// Records an acknowledged URI without its suffix: an "event" of "/a#1" records "/a". Messages
// without "event" are ignored.
void HoxClient::SubscribeSuccessCallback(ZIB::WsSubscribeClient& client,
                                         const ZIB::WsClientMessage& message) {
  (void)client;
  try {
    Poco::JSON::Object::Ptr object =
        ExtractPocoObjFromHoxString(message.getText());
    if (!object->has("event"))
      return;
    const std::string uri = EventUri(*object);
    std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
    subscribed_uris_.insert(uri);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Subscribe acknowledgement dropped: " << ExceptionText(e);
  }
}

// Sorts failures by "code": 503 with an "event" forgets the URI and calls the lost callback, 410
// only forgets the URI, and other codes are logged and leave the set unchanged.
void HoxClient::SubscribeFailCallback(ZIB::WsSubscribeClient& client,
                                      const ZIB::WsClientMessage& message) {
  (void)client;
  try {
    Poco::JSON::Object::Ptr object =
        ExtractPocoObjFromHoxString(message.getText());
    if (!object->has("code"))
      return;
    const int code = object->get("code").convert<int>();
    if (code == kConnectionLost && object->has("event")) {
      const std::string uri = EventUri(*object);
      {
        // This block ends before the callback runs. The mutex is not recursive, so a callback that
        // calls Subscribe or GetSubscribedUris would otherwise deadlock.
        std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
        subscribed_uris_.erase(uri);
      }
      LOG(ERROR) << "Subscribe Failed! code: " << code << " (connection lost) " << uri;
      std::lock_guard<std::recursive_mutex> lock(handler_mutex_);
      // The URI is already out of the set here, so GetSubscribedUris no longer lists it when the
      // callback asks.
      if (subscription_lost_) subscription_lost_(uri);
      return;
    }
    // A 503 without "event" also lands here, as there is no URI to forget or report.
    if (code != kSubscriptionGone) {
      LOG(ERROR) << "Subscribe Failed! code: " << code;
      return;
    }
    if (!object->has("event"))
      return;
    const std::string uri = EventUri(*object);
    std::lock_guard<std::mutex> lock(subscribed_uris_mutex_);
    subscribed_uris_.erase(uri);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Subscribe failure dropped: " << ExceptionText(e);
  }
}

}  // namespace hox
