// The listener of the core's GPS data service: while the phone's GPS service
// runs, the GNSS service is subscribed and its sample pushed to the phone as
// $GPGGA and $GPRMC sentences every 500 ms.
#pragma once

#include <ml/MlDataService.h>

#include "MlDataServicePush.h"

class MlGpsDataServiceCallback : public MlGpsDataServiceListener {
 public:
  // The singleton, created on first use and never deleted.
  static MlGpsDataServiceCallback* getInstance();
  ~MlGpsDataServiceCallback() override;

  void serviceStarted() override;
  void serviceStopped() override;
  void serviceRunning() override;
  void gpsChangeCurrentCoord(MlGpsCoordinateSystem system) override;

  // The push of the timer (index 1): both sentences of the current sample,
  // $GPGGA first, with one timestamp. Without sentences nothing reaches the
  // core. The argument is not used.
  static void subscribeGpsGeoLocation(int);

  bool isPushing();

 private:
  MlGpsDataServiceCallback();

  MlDataServicePush mPush;

  static MlGpsDataServiceCallback* m_pInstance;
};
