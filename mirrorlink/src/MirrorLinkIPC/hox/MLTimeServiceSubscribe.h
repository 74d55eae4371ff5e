// The time subscriber: learns from the service "Time" ("/Time/times/") the
// URIs of its "UTC" and "CustomerTime" elements, follows the "UTC" element
// and keeps its time as UTC seconds for the NMEA sentences, and reads the
// customer time by GET for the client profile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsSubscribeClient.h>

#include "MLHoxSubscription.h"

class MLTimeServiceSubscribe {
 public:
  // Port of the customer-time element's REST reads.
  static constexpr int kCustomerTimePort = 29711;

  // The singleton; the first call creates it and starts its first
  // subscription. Never deleted.
  static MLTimeServiceSubscribe* getInstance();

  // The customer time in seconds from the singleton, read by GET of the
  // "CustomerTime" element on port 29711 of the time service's vehicle
  // network address (MIRRORLINK_TIME_SERVICE_HOST, default "::1"); 0 when
  // it cannot be had, without a request while the element is not known.
  // The caller waits for the request.
  static long getCustomerTime();

  // An unstarted subscriber (the singleton and tests make one).
  MLTimeServiceSubscribe();
  // Ends the subscription thread. Must not run inside a handler.
  virtual ~MLTimeServiceSubscribe();

  // One more round of at most 20 subscription attempts, 100 ms apart: to
  // the "UTC" element once its URI is known, to the resource before. Rounds
  // run one after another on the subscriber's thread.
  void startTimeServiceSubscribe();
  // Ends the current subscription (the element, or the resource while the
  // element is not known).
  void stopTimeServiceSubscribe();

  // The last UTC time in seconds since 1970; 0 while none is known. Any
  // thread.
  long long getTimeStamp() const { return mTimeStamp.load(); }
  // The customer time read through this object (see getCustomerTime).
  long readCustomerTime();
  // The "unix" member of the answer's "data" object, 0 without one; throws
  // the JSON library's exception without a "data" object or on a value that
  // does not convert.
  static long customerTimeOf(const Poco::SharedPtr<Poco::JSON::Object>& body);

  // One subscription attempt; true when accepted.
  bool createSubscriber();

  // Handlers of the service-interface library (its delivery thread). A
  // malformed message is logged and changes nothing.
  void onData(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onDataTime(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onSuccess(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);
  void onFail(ZIB::WsSubscribeClient& client, const ZIB::WsClientMessage& message);

  // One entry of the resource and one "UTC" data object. Throw the JSON
  // library's exception on a value that does not convert.
  void parseUri(const Poco::SharedPtr<Poco::JSON::Object>& element);
  void parseData(const Poco::SharedPtr<Poco::JSON::Object>& data);

  // Takes a "UTC" element's date ("year-month-day") and time
  // ("hh:mm:ss.fraction+hh:mm"; fraction and offset are not used) as UTC
  // seconds; an empty date or time makes the stamp 0; a date or time that
  // does not scan (three date fields, hours, minutes, seconds, each in its
  // range) is logged and leaves the stamp as it was.
  void makeDateTime(const std::string& date, const std::string& time);

  bool isSubscribed() const { return mIsSubscribed; }
  std::string timeServiceUri() const;
  std::string customerTimeUri() const;
  // Rounds asked for and not yet finished (tests).
  int pendingRounds() const;

 private:
  void doUnsubscribe(const std::string& uri);
  Poco::SharedPtr<ZIB::WsSubscribeClient> subscribeClient() const;
  void run();

  std::atomic<bool> mIsSubscribed{false};
  std::atomic<long long> mTimeStamp{0};
  // Guards the members below: the subscription thread, the library's
  // delivery thread and the callers of stop and the customer time use them.
  MLHoxSubscription::HandlerGate mGate;
  mutable std::mutex mMutex;
  Poco::SharedPtr<ZIB::WsSubscribeClient> mWsSubscribeClient;
  struct tm mDateTime {};
  std::string mTimeServiceUri;
  std::string mCustomerTimeUri;
  int mRounds = 0;  // rounds asked for, the running one included
  bool mStopping = false;
  std::condition_variable mWake;
  std::thread mThread;

  static MLTimeServiceSubscribe* m_pInstance;
};
