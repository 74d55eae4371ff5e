// The day/night subscriber: follows the HMI integration service's
// "/hmiintegration/dayNight/" resource (host "::1", port 49270) and hands
// each mode to the connection state manager (0 day, 1 night).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessage.h>

class MLHMIIntegrationSubscribe {
 public:
  // The singleton; the first call creates it and starts its subscription
  // thread. Never deleted.
  static MLHMIIntegrationSubscribe* getInstance();

  // An unstarted subscriber for `host` and `port` (the singleton uses "::1"
  // and 49270; tests another port).
  MLHMIIntegrationSubscribe(const std::string& host, int port);
  // Ends the subscription thread and the client. Must not run inside a
  // handler.
  virtual ~MLHMIIntegrationSubscribe();

  // Starts the subscription thread: at most 20 attempts, 100 ms apart,
  // ending at the first success.
  void start();
  // Waits for the subscription thread to end (tests).
  void join();

  // One attempt; true when the subscription was accepted.
  bool createSubscriber();

  // Handlers of the client (its delivery thread). A malformed message is
  // logged and changes nothing.
  void onChanged(const ZIB::WsClient& client, const ZIB::WsClientMessage& message);
  void onClosed(const ZIB::WsClient& client);

  // The last mode received: 0 day (also before any), 1 night.
  unsigned getCurrentDayNightMode() const { return dayNightMode; }
  bool isSubscribedNow() const { return isSubscribed; }
  int attempts() const { return mAttempts; }

 private:
  bool doSubscribe(const std::string& uri);
  void doUnsubscribe(const std::string& uri);
  void run();

  std::string mHost;
  int mPort;
  std::unique_ptr<ZIB::WsClient> wsClient;  // made by the subscription thread
  std::atomic<unsigned> dayNightMode{0};
  std::atomic<bool> isSubscribed{false};
  std::atomic<bool> mStopping{false};
  std::atomic<int> mAttempts{0};
  std::thread mThread;

  static MLHMIIntegrationSubscribe* ms_pHmiIntegrationClient;
};
