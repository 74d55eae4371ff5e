// The listener of the core's location data service: while the phone's
// location service runs, the GNSS service is subscribed and its sample pushed
// to the phone as a location record every 500 ms.
#pragma once

#include <ml/MlDataService.h>

#include "MlDataServicePush.h"

class MlLocationDataServiceCallback : public MlLocationDataServiceListener {
 public:
  // The singleton, created on first use and never deleted.
  static MlLocationDataServiceCallback* getInstance();
  ~MlLocationDataServiceCallback() override;

  void serviceStarted() override;
  void serviceStopped() override;
  void serviceRunning() override;
  void locationChangeCurrentCoord(MlLocationCoordinateSystem system) override;

  // The push of the timer (index 0): the location record of the current
  // sample (latitude, longitude, altitude, accuracy, altitude accuracy,
  // heading, speed). Without a position nothing reaches the core. The
  // argument is not used.
  static void subscribeLocationGeoLocation(int);

  bool isPushing();

 private:
  MlLocationDataServiceCallback();

  MlDataServicePush mPush;

  static MlLocationDataServiceCallback* m_pInstance;
};
