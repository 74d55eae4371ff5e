// What the service's subscribers to named services share: one subscribe,
// one unsubscribe, and the lines written for the library's success and
// failure messages, each logged under the subscriber's own component name
// ("[ML#][<component>]").
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <hoxc/AbsWsSubscribeMessageCallback.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsSubscribeClient.h>

namespace MLHoxSubscription {

// Lets the library's handlers into a subscriber until its destructor closes
// the gate. The library's unsubscribe waits for a handler of the
// subscription it ends, but not for one that has already unsubscribed its
// own subscription and goes on (to follow an element found in the
// resource): without the gate, such a handler could outlive its object or
// subscribe it anew after the destructor has ended its subscriptions.
class HandlerGate {
 public:
  // Held by a handler for its whole run; false once the gate is closed, and
  // the handler then returns at once.
  class Pass {
   public:
    explicit Pass(HandlerGate& gate) : mGate(gate), mInside(gate.enter()) {}
    ~Pass() {
      if (mInside) mGate.leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return mInside; }

   private:
    HandlerGate& mGate;
    const bool mInside;
  };

  // Lets no further handler in and waits until those inside have left.
  // Must not be called from a handler.
  void close();

 private:
  bool enter();
  void leave();

  std::mutex mMutex;
  std::condition_variable mLeft;
  int mInside = 0;
  bool mClosed = false;
};

// A subscription client of the named service from the library's factory;
// null when the factory throws, which is logged.
Poco::SharedPtr<ZIB::WsSubscribeClient> connect(const char* component, const char* service);

// Subscribes `uri` with `callback` (condition: uri, 0, 0, no token, initial
// data) and stores the result in `subscribed`; every library exception is
// caught and logged, leaving `subscribed` as it was. `subscribed` is raised
// before the call, since the first message may end the subscription before
// the call returns. Returns the call's answer, or `subscribed` after an exception.
bool subscribe(const char* component, Poco::SharedPtr<ZIB::WsSubscribeClient> client, const std::string& uri,
               Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback, std::atomic<bool>& subscribed);

// Unsubscribes `uri`; `subscribed` becomes false when the call returns.
// Exceptions are caught and logged. `withUri` writes the URI in the opening
// line.
void unsubscribe(const char* component, Poco::SharedPtr<ZIB::WsSubscribeClient> client,
                 const std::string& uri, bool withUri, std::atomic<bool>& subscribed);

// Ends both subscriptions a subscriber may hold, for its destructor: the
// element's (unless `element` is empty), then the resource's. Does nothing
// without a client; exceptions are caught and logged.
void endSubscriptions(const char* component, Poco::SharedPtr<ZIB::WsSubscribeClient> client,
                      const std::string& element, const std::string& resource);

// The JSON object of a data message; throws Poco::NullPointerException when
// the message carries none.
Poco::JSON::Object::Ptr objectOf(const ZIB::WsClientMessage& message);

// The lines of a success and of a failure message (type, error code, error
// message). Never throws.
void logSuccess(const char* component, const ZIB::WsClientMessage& message);
void logFailure(const char* component, const ZIB::WsClientMessage& message);

}  // namespace MLHoxSubscription
