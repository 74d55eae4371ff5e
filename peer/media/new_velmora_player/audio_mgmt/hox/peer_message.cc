#include "audio_mgmt/hox/peer_message.h"

#include <exception>
#include <mutex>
#include <sstream>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsSubscribeClientFactory.h>
#include <hoxc/WsSubscribeCondition.h>

#include "log_message.h"

namespace hox {

// The route from the library's callbacks to the object. A delivery holds the
// mutex while it runs, so cutting the route waits for one under way; the
// mutex is recursive so that a delivery may stop its own object.
class Message::Link {
 public:
  explicit Link(Message* message) : message_(message) {}

  void onMessage(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message) {
    Deliver(&Message::onMessage, client, message);
  }
  void onSuccess(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message) {
    Deliver(&Message::onSuccess, client, message);
  }
  void onFail(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message) {
    Deliver(&Message::onFail, client, message);
  }

  // After it returns no delivery reaches the object.
  void Cut() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    message_ = nullptr;
  }

 private:
  using Handler = void (Message::*)(ZIB::WsSubscribeClient&, const ZIB::WsClientMessage&);

  void Deliver(Handler handler, ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (message_ != nullptr) (message_->*handler)(client, message);
  }

  std::recursive_mutex mutex_;  // guards message_, held during a delivery
  Message* message_;
};

// The library's adapter over the link; it keeps the link alive for as long
// as the library keeps the adapter, which may outlive the object.
class Message::Callback : public ZIB::WsClientMessageCallback<Message::Link> {
 public:
  explicit Callback(std::shared_ptr<Link> link)
      : ZIB::WsClientMessageCallback<Link>(link.get(), &Link::onMessage, &Link::onSuccess,
                                           &Link::onFail),
        link_(std::move(link)) {}

 private:
  std::shared_ptr<Link> link_;
};

namespace {

ZIB::HoxClientConnectOption SubscribeOptionFor(uint16_t port) {
  return ZIB::HoxClientConnectOption(port, ZIB::HoxClientConnectOption::DEFAULT_HOST, false, false,
                                     ZIB::HoxClientConnectOption::DEFAULT_USER, true);
}

}  // namespace

std::string Excerpt(const std::string& text) {
  constexpr std::size_t kMax = 160;
  std::string start = text.substr(0, kMax);
  for (char& c : start) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > kMax) start += "...";
  return start;
}

std::unique_ptr<Message> Message::Create(uint16_t port) { return std::make_unique<Message>(port); }

Message::Message(uint16_t port)
    : port_(port), stopped_(false), link_(std::make_shared<Link>(this)) {
  try {
    ws_client_ = ZIB::WsSubscribeClientFactory::instance().get(SubscribeOptionFor(port_));
  } catch (const std::exception&) {
    throw std::exception();
  }
}

Message::~Message() { Stop(); }

void Message::Subscribe(const std::string& uri) {
  try {
    if (ws_client_.isNull()) throw std::exception();
    Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback = new Callback(link_);
    ZIB::WsSubscribeCondition condition(uri, 0, 0, ZIB::WsSubscribeCondition::NO_AUTH_TOKEN, false);
    ws_client_->subscribe(condition, callback);
    subscribed_uris_.push_back(uri);
  } catch (const std::exception&) {
    throw std::exception();
  }
}

void Message::Unsubscribe(const std::string& uri) {
  if (ws_client_.isNull()) return;
  try {
    ws_client_->unsubscribe(uri);
  } catch (const std::exception&) {
    // The link is cut when the object stops, so a subscription the service
    // keeps can no longer reach it.
  }
}

void Message::UnsubscribeAll() {
  for (const std::string& uri : std::vector<std::string>(subscribed_uris_)) Unsubscribe(uri);
  subscribed_uris_.clear();
}

void Message::Stop() {
  if (stopped_.exchange(true)) return;
  if (!ws_client_.isNull()) UnsubscribeAll();
  link_->Cut();
  ws_client_ = nullptr;
}

void Message::Disconnect(uint16_t /*port*/) {}

void Message::onMessage(ZIB::WsSubscribeClient& /*client*/, const ZIB::WsClientMessage& message) {
  const std::string text = message.getText();
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(text);
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
      PEER_LOG(128) << "onMessage" << " not a JSON object: " << Excerpt(text);
      return;
    }
    Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
    if (!object->has("type")) {
      PEER_LOG(128) << "onMessage" << "no [type]";
      return;
    }
    if (!object->has("event")) {
      PEER_LOG(128) << "onMessage" << "no [event]";
      return;
    }
    const std::string type = object->get("type").convert<std::string>();
    if (type != "data" || !message_handler_) return;
    std::ostringstream written;
    object->stringify(written);
    message_handler_(written.str());
  } catch (const std::exception& error) {
    PEER_LOG(128) << "onMessage" << " dropped (" << error.what() << "): " << Excerpt(text);
  }
}

void Message::onSuccess(ZIB::WsSubscribeClient& /*client*/, const ZIB::WsClientMessage& /*message*/) {
  PEER_LOG(128) << "onSuccess";
}

void Message::onFail(ZIB::WsSubscribeClient& /*client*/, const ZIB::WsClientMessage& /*message*/) {
  PEER_LOG(128) << "onFail";
}

}  // namespace hox
