#include "MlGpsDataServiceCallback.h"

#include <string>

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MLSomeIPServiceCallback.h"
#include "MLSomeIPServiceClient.h"

namespace {
constexpr int kPushIndex = 1;
constexpr int kPushPeriodMs = 500;
}  // namespace

MlGpsDataServiceCallback* MlGpsDataServiceCallback::m_pInstance = nullptr;

MlGpsDataServiceCallback* MlGpsDataServiceCallback::getInstance() {
  if (m_pInstance == nullptr) m_pInstance = new MlGpsDataServiceCallback();
  return m_pInstance;
}

MlGpsDataServiceCallback::MlGpsDataServiceCallback() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", "MlGpsDataServiceCallback");
}

MlGpsDataServiceCallback::~MlGpsDataServiceCallback() = default;

void MlGpsDataServiceCallback::serviceStarted() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", __func__);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (pushTimer) return;
  if (!MLSomeIPServiceClient::getInstance()->startFindService(MLSomeIPServiceClient::kRequesterGps)) return;
  MLCoreManager::getInstance()->actGpsCurrentCoord(1);
  pushTimer.reset(new MLTimer(&MlGpsDataServiceCallback::subscribeGpsGeoLocation));
  pushTimer->start(kPushPeriodMs, kPushIndex);
}

void MlGpsDataServiceCallback::serviceStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", __func__);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!pushTimer) return;
  pushTimer->stop(kPushIndex);
  pushTimer.reset();
  MLSomeIPServiceClient::getInstance()->stopFindService(MLSomeIPServiceClient::kRequesterGps);
}

void MlGpsDataServiceCallback::serviceRunning() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] %s", __func__);
}

void MlGpsDataServiceCallback::gpsChangeCurrentCoord(MlGpsCoordinateSystem system) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] Server Requested to change current coord system as %d",
         system);
  MLCoreManager::getInstance()->actGpsCurrentCoord(system);
}

bool MlGpsDataServiceCallback::isPushing() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return pushTimer != nullptr;
}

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
  core->actGpsNmea(timestamp, &gga[0]);
  core->actGpsNmea(timestamp, &rmc[0]);
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataServiceCallback] GPGGA - %s, GPRMC - %s", gga.c_str(), rmc.c_str());
}
