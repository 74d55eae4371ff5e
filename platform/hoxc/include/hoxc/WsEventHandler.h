// Event callbacks of a WsClient.
#ifndef HOXC_WS_EVENT_HANDLER_H
#define HOXC_WS_EVENT_HANDLER_H

#include <string>

namespace ZIB {

class WsClient;
class WsClientMessage;

/// Receives the events of one WsClient: every message of every subscription
/// (acknowledgements, data, failures), the opening and the closing of the
/// connection, and failures of the connection. Called on the client's
/// delivery thread, one event at a time. The defaults do nothing.
class AbsWsEventHandler {
 public:
  virtual ~AbsWsEventHandler();

  virtual void onOpened(const WsClient& client);
  virtual void onMessage(const WsClient& client, const WsClientMessage& message);
  /// The connection closed (by the service, by a failure or by close()).
  virtual void onClosed(const WsClient& client);
  /// The connection failed; `reason` tells why. onClosed follows.
  virtual void onError(const WsClient& client, const std::string& reason);

  /// A copy for the client to keep.
  virtual AbsWsEventHandler* clone() const = 0;
};

/// Binds the events to member functions of an owner. Handlers left null do
/// nothing. Holds a plain pointer to the owner; the owner must close and
/// delete the client before it goes away.
template <class T>
class WsEventHandler : public AbsWsEventHandler {
 public:
  typedef void (T::*MessageHandler)(const WsClient&, const WsClientMessage&);
  typedef void (T::*ClosedHandler)(const WsClient&);
  typedef void (T::*OpenedHandler)(const WsClient&);
  typedef void (T::*ErrorHandler)(const WsClient&, const std::string&);

  WsEventHandler(T* owner, MessageHandler onMessage, ClosedHandler onClosed = nullptr,
                 OpenedHandler onOpened = nullptr, ErrorHandler onError = nullptr)
      : _owner(owner), _onMessage(onMessage), _onClosed(onClosed), _onOpened(onOpened), _onError(onError) {}

  void onOpened(const WsClient& client) override {
    if (_owner != nullptr && _onOpened != nullptr) (_owner->*_onOpened)(client);
  }
  void onMessage(const WsClient& client, const WsClientMessage& message) override {
    if (_owner != nullptr && _onMessage != nullptr) (_owner->*_onMessage)(client, message);
  }
  void onClosed(const WsClient& client) override {
    if (_owner != nullptr && _onClosed != nullptr) (_owner->*_onClosed)(client);
  }
  void onError(const WsClient& client, const std::string& reason) override {
    if (_owner != nullptr && _onError != nullptr) (_owner->*_onError)(client, reason);
  }
  AbsWsEventHandler* clone() const override { return new WsEventHandler<T>(*this); }

 private:
  T* _owner;
  MessageHandler _onMessage;
  ClosedHandler _onClosed;
  OpenedHandler _onOpened;
  ErrorHandler _onError;
};

}  // namespace ZIB

#endif
