/*
 * Turns the phone's GPS service starts and stops into a periodic push of NMEA sentences.
 * serviceStarted and serviceStopped drive mPush, whose timer calls subscribeGpsGeoLocation; that
 * fetches the current sentence pair and passes it to the core.
 */
#include "MlGpsDataServiceCallback.h"

#include <string>

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MLSomeIPServiceCallback.h"
#include "MLSomeIPServiceClient.h"

MlGpsDataServiceCallback* MlGpsDataServiceCallback::m_pInstance = nullptr;

MlGpsDataServiceCallback* MlGpsDataServiceCallback::getInstance() {
  if (m_pInstance == nullptr) m_pInstance = new MlGpsDataServiceCallback();
  return m_pInstance;
}

// Uses timer index 1. The push function is static because the timer takes a plain function
// pointer.
MlGpsDataServiceCallback::MlGpsDataServiceCallback()
    : mPush(MLSomeIPServiceClient::kRequesterGps, 1, &MlGpsDataServiceCallback::subscribeGpsGeoLocation) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", "MlGpsDataServiceCallback");
}

MlGpsDataServiceCallback::~MlGpsDataServiceCallback() = default;

void MlGpsDataServiceCallback::serviceStarted() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", __func__);
  mPush.start();
}

void MlGpsDataServiceCallback::serviceStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", __func__);
  mPush.stop();
}

void MlGpsDataServiceCallback::serviceRunning() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", __func__);
}

// Passes the requested system straight to the core; the running push is not touched.
void MlGpsDataServiceCallback::gpsChangeCurrentCoord(MlGpsCoordinateSystem system) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] Server Requested to change current coord system as %d",
         system);
  MLCoreManager::getInstance()->actGpsCurrentCoord(system);
}

bool MlGpsDataServiceCallback::isPushing() { return mPush.running(); }

// Runs on the timer's thread and ignores the signal number it receives.
void MlGpsDataServiceCallback::subscribeGpsGeoLocation(int) {
  long long timestamp = 0;
  std::string gga;
  std::string rmc;
  // A push without sentences would hand the phone timestamp 0 and empty
  // sentences as if they were a fix.
  if (!MLSomeIPServiceCallback::getInstance()->getNMEASentence(timestamp, gga, rmc)) {
    ML_LOG(ML_LOG_DETAIL, "[ML#][GpsDataServiceCallback] no NMEA sentence yet, nothing pushed");
    return;
  }
  MLCoreManager* core = MLCoreManager::getInstance();
  // Both sentences come from one getNMEASentence call and carry the same timestamp, so they
  // describe the same sample. &gga[0] gives a writable char pointer, which c_str() does not.
  core->actGpsNmea(timestamp, &gga[0]);
  core->actGpsNmea(timestamp, &rmc[0]);
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] GPGGA - %s, GPRMC - %s", gga.c_str(), rmc.c_str());
}
