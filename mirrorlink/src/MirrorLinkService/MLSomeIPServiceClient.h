// The vehicle-data client: waits for the SOME/IP daemon, initialises the
// communication runtime and creates the GNSS activity on a start thread, and
// subscribes the GNSS service while the phone's GPS or location data service
// runs (requester 1 and 2). Its samples go to MLSomeIPServiceCallback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gnssProxyActivity.h"

class ITELVOSomeipServiceCB;
class MLSomeIPServiceCallback;
class MLTimeServiceSubscribe;

class MLSomeIPServiceClient {
 public:
  static constexpr const char* kDaemonName = "someipd_posix";
  // Below HEADUNIT_FS_ROOT when that is set.
  static constexpr const char* kApplicationFile = "/qvn/app_rw/tessaflow/etc/application.json";
  // Daemon checks of the start thread and the pause between two (divided by
  // the test time scale MIRRORLINK_TIME_SCALE).
  static constexpr int kDaemonChecks = 20;
  static constexpr long kDaemonCheckPauseMs = 500;
  static constexpr uint8_t kRequesterGps = 1;
  static constexpr uint8_t kRequesterLocation = 2;

  // The singleton: the first call creates it with the callback singleton
  // and starts the start thread (detached). Never deleted by the service.
  static MLSomeIPServiceClient* getInstance();
  // Releases the callback object, the activity and the client (unused by
  // the service; the start thread must have ended).
  static void Destroy();

  // A client of its own (tests): samples go to `callback`; the time
  // subscriber started and stopped is `timeSource` (the singleton when
  // null); the daemon looked for is `daemonName`. Nothing is started.
  MLSomeIPServiceClient(MLSomeIPServiceCallback* callback, MLTimeServiceSubscribe* timeSource = nullptr,
                        std::string daemonName = kDaemonName);
  // Ends the subscription and releases the activity.
  virtual ~MLSomeIPServiceClient();

  // Adds `requester` and subscribes the GNSS service when it is not yet;
  // true when it is subscribed afterwards (then the time subscriber runs).
  bool startFindService(unsigned char requester);
  // Removes `requester`; the last one ends the subscription and the time
  // subscriber's.
  void stopFindService(unsigned char requester);

  // True when the first line of "ps -e | grep <name>" names the process.
  bool isDeamonRunning(const char* processName);
  // The start thread's body: up to 20 daemon checks 500 ms apart, then the
  // runtime and the GNSS activity. `client` is the MLSomeIPServiceClient.
  static void* initSomeIpClient(void* client);

  bool isReady() const { return mIsReady; }
  bool isStarted() const { return mIsStarted; }
  uint8_t requesterMask() const { return requesters; }

 private:
  void startTimeService();
  void stopTimeService();

  // Guards the activity and the requesters: the start thread and the core's
  // threads (service starts and stops) use them.
  mutable std::mutex m_mutex;
  std::shared_ptr<GnssProxyActivity> activity;
  std::atomic<bool> mIsReady{false};
  std::atomic<uint8_t> requesters{0};
  std::atomic<bool> mIsStarted{false};

  MLSomeIPServiceCallback* const mCallback;
  MLTimeServiceSubscribe* const mTimeSource;
  const std::string mDaemonName;

  static MLSomeIPServiceClient* m_pInstance;
  static ITELVOSomeipServiceCB* m_pCb;
};
