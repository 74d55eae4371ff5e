// Callback adapter that routes each message to one of three member functions.
#ifndef HOXC_WS_CLIENT_MESSAGE_CALLBACK_H
#define HOXC_WS_CLIENT_MESSAGE_CALLBACK_H

#include <hoxc/AbsWsSubscribeMessageCallback.h>
#include <hoxc/WsClientMessage.h>

#include <Poco/Exception.h>

#include <string>

namespace ZIB {

class WsSubscribeClient;

/// Binds a subscription to an owner object and three of its member
/// functions, and chooses one per message:
///   type TYPE_DATA                     -> data
///   type TYPE_ERROR                    -> failure
///   otherwise the object's FIELD_STATUS:
///     STATUS_OK                        -> success
///     STATUS_ERR                       -> failure
///     another value                    -> none
///     no status (or no JSON object)    -> the JSON library's exception
///                                         (Poco::InvalidAccessException, or
///                                         Poco::NullPointerException), which
///                                         the library catches and logs.
/// Holds a plain pointer to the owner; the owner must unsubscribe before it
/// goes away.
template <class T>
class WsClientMessageCallback : public AbsWsSubscribeMessageCallback {
 public:
  typedef void (T::*Handler)(WsSubscribeClient&, const WsClientMessage&);

  /// Any handler may be null; a null handler chosen for a message does nothing.
  WsClientMessageCallback(T* owner, Handler onData, Handler onSuccess, Handler onFailure)
      : _owner(owner), _onData(onData), _onSuccess(onSuccess), _onFailure(onFailure) {}

  void onMessage(WsSubscribeClient& client, const WsClientMessage& message) override {
    Handler handler = choose(message);
    if (handler != nullptr && _owner != nullptr) (_owner->*handler)(client, message);
  }

  /// The handler that onMessage calls for `message` (null for none). Throws
  /// as described above when a status is needed and there is none.
  Handler choose(const WsClientMessage& message) const {
    if (message.getType() == WsClientMessage::TYPE_DATA) return _onData;
    if (message.getType() == WsClientMessage::TYPE_ERROR) return _onFailure;
    Poco::JSON::Object::Ptr object = message.getJSON();
    if (object.isNull()) throw Poco::NullPointerException("message is no JSON object", message.getText());
    const std::string status = object->get(WsClientMessage::FIELD_STATUS).convert<std::string>();
    if (status == WsClientMessage::STATUS_OK) return _onSuccess;
    if (status == WsClientMessage::STATUS_ERR) return _onFailure;
    return nullptr;
  }

  T* owner() const { return _owner; }

 private:
  T* _owner;
  Handler _onData;
  Handler _onSuccess;
  Handler _onFailure;
};

}  // namespace ZIB

#endif
