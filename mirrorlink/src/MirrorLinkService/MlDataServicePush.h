// What the GPS and location listeners share: the vehicle-data subscription
// of one requester and the 500 ms push timer that runs while it holds.
#pragma once

#include <memory>
#include <mutex>

#include "MLTimer.h"

class MlDataServicePush {
 public:
  // `requester` of MLSomeIPServiceClient; `push` runs every 500 ms on timer
  // index `timerIndex`.
  MlDataServicePush(unsigned char requester, int timerIndex, void (*push)(int));
  ~MlDataServicePush();

  // A service start: when no timer runs and the client subscribes, sets the
  // core's coordinate system 1 and starts the timer. Otherwise nothing (the
  // phone's next start tries again).
  void start();
  // A service stop: with a timer, stops it (an expiry under way finishes)
  // and gives the requester up.
  void stop();
  bool running();

 private:
  const unsigned char mRequester;
  const int mTimerIndex;
  void (*const mPush)(int);
  std::mutex m_mutex;  // guards pushTimer: the core's threads start and stop
  std::unique_ptr<MLTimer> pushTimer;
};
