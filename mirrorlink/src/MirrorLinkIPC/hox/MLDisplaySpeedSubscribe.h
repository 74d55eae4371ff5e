// The display-speed subscriber: follows the head unit's
// "driverDistractionPreventionModerate" speed blocking of the service
// "DisplaySpeed" and hands its "isActivated" flag to the connection state
// manager as access mode 1 (driving) or 0 (parking).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <hoxc/AbsWsSubscribeMessageCallback.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsSubscribeClient.h>

#include "MLHoxSubscription.h"

class MLDisplaySpeedSubscribe {
 public:
  // The singleton; the first call creates it and starts its subscription
  // thread. Never deleted.
  static MLDisplaySpeedSubscribe* getInstance();

  // An unstarted subscriber (the singleton and tests make one).
  MLDisplaySpeedSubscribe();
  // Ends the subscription thread. Must not run inside a handler.
  virtual ~MLDisplaySpeedSubscribe();

  // Starts the subscription thread: 20 attempts 100 ms apart, then one every
  // 2 s, until a subscription is held. A lost connection, an ended
  // subscription or a refused element subscription start it again from the
  // resource, so driving restrictions follow a service that comes up late
  // or restarts.
  void start();

  // One subscription attempt to the resource; true when accepted.
  bool createSubscriber();

  // Handlers of the service-interface library (its delivery thread). A
  // malformed message is logged and changes nothing.
  void onData(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onSpeedData(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onSuccess(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onFail(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);

  // Reads one blocking element and applies it; true when it was the
  // blocking element and named its URI. Throws the JSON library's exception
  // on a value that does not convert.
  bool parseData(const Poco::SharedPtr<Poco::JSON::Object>& element);

  bool isSubscribed() const { return mIsSubscribed; }
  // The followed element's URI; empty while on the resource.
  std::string speedBlockingUri() const;
  // Subscription attempts made so far.
  int attempts() const { return mAttempts; }

 private:
  bool doSubscribe(const std::string& uri, Poco::SharedPtr<ZIB::AbsWsSubscribeMessageCallback> callback);
  void doUnsubscribe(const std::string& uri);
  // Forgets the element and wakes the subscription thread to start again
  // from the resource.
  void startAgain(const char* why);
  void run();
  Poco::SharedPtr<ZIB::WsSubscribeClient> subscribeClient() const;

  std::atomic<bool> mIsSubscribed{false};
  // Guards the members below: the subscription thread and the library's
  // delivery thread both use them.
  MLHoxSubscription::HandlerGate mGate;
  mutable std::mutex mMutex;
  Poco::SharedPtr<ZIB::WsSubscribeClient> mWsSubscribeClient;
  std::string mSpeedBlockingUri;
  bool mHeld = false;      // a subscription (resource or element) is held
  bool mStopping = false;  // the destructor asks the thread to end
  std::condition_variable mWake;
  std::atomic<int> mAttempts{0};
  std::thread mThread;

  static MLDisplaySpeedSubscribe* m_pInstance;
};
