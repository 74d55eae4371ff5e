/*
 * Turns the start and stop of the phone's location service into a running or stopped timer push.
 * Starting the service starts mPush, whose timer calls the static subscribeLocationGeoLocation;
 * that takes the current sample from MLSomeIPServiceCallback and hands it with its timestamp to
 * MLCoreManager. Stopping the service stops the same push. A request for another coordinate system
 * goes straight to the core and does not touch the push.
 */
#include "MlLocationDataServiceCallback.h"

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MLSomeIPServiceCallback.h"
#include "MLSomeIPServiceClient.h"

MlLocationDataServiceCallback* MlLocationDataServiceCallback::m_pInstance = nullptr;

MlLocationDataServiceCallback* MlLocationDataServiceCallback::getInstance() {
  if (m_pInstance == nullptr) m_pInstance = new MlLocationDataServiceCallback();
  return m_pInstance;
}

// The push gets a static function, so no object pointer travels with it and the callback reaches
// its data through the singletons. The 0 is this timer's index; the GPS listener has index 1.
MlLocationDataServiceCallback::MlLocationDataServiceCallback()
    : mPush(MLSomeIPServiceClient::kRequesterLocation, 0, &MlLocationDataServiceCallback::subscribeLocationGeoLocation) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", "MlLocationDataServiceCallback");
}

MlLocationDataServiceCallback::~MlLocationDataServiceCallback() = default;

void MlLocationDataServiceCallback::serviceStarted() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", __func__);
  mPush.start();
}

void MlLocationDataServiceCallback::serviceStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", __func__);
  mPush.stop();
}

void MlLocationDataServiceCallback::serviceRunning() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", __func__);
}

void MlLocationDataServiceCallback::locationChangeCurrentCoord(MlLocationCoordinateSystem system) {
  ML_LOG(ML_LOG_NORMAL,
         "[ML#][LocationDataServiceCallback] Server Requested to change current coord system as %d", system);
  MLCoreManager::getInstance()->actLocationCurrentCoord(system);
}

bool MlLocationDataServiceCallback::isPushing() { return mPush.running(); }

void MlLocationDataServiceCallback::subscribeLocationGeoLocation(int) {
  // Both are zeroed first so they hold defined values, and they are used only once getLocationData
  // has returned true.
  long long timestamp = 0;
  MlLocationCoordinates coordinates = {};
  // A push without a position would hand the phone 0/0 at timestamp 0 as if
  // it were one.
  if (!MLSomeIPServiceCallback::getInstance()->getLocationData(timestamp, coordinates)) {
    ML_LOG(ML_LOG_DETAIL, "[ML#][LocationDataServiceCallback] no position yet, nothing pushed");
    return;
  }
  ML_LOG(ML_LOG_NORMAL,
         "[ML#][LocationDataServiceCallback] latitude= %lf, longitude= %lf, altitude= %lf, accuracy= %lf, "
         "altitudeAccuracy= %lf, heading= %lf, speed= %lf",
         coordinates.latitude, coordinates.longitude, coordinates.altitude, coordinates.accuracy,
         coordinates.altitudeAccuracy, coordinates.heading, coordinates.speed);
  MLCoreManager::getInstance()->actLocationGeoLocation(timestamp, coordinates);
}
