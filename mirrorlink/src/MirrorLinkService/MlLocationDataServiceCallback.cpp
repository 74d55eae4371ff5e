#include "MlLocationDataServiceCallback.h"

#include "MLCoreManager.h"
#include "MLLog.h"
#include "MLSomeIPServiceCallback.h"
#include "MLSomeIPServiceClient.h"

namespace {
constexpr int kPushIndex = 0;
constexpr int kPushPeriodMs = 500;
}  // namespace

MlLocationDataServiceCallback* MlLocationDataServiceCallback::m_pInstance = nullptr;

MlLocationDataServiceCallback* MlLocationDataServiceCallback::getInstance() {
  if (m_pInstance == nullptr) m_pInstance = new MlLocationDataServiceCallback();
  return m_pInstance;
}

MlLocationDataServiceCallback::MlLocationDataServiceCallback() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", "MlLocationDataServiceCallback");
}

MlLocationDataServiceCallback::~MlLocationDataServiceCallback() = default;

void MlLocationDataServiceCallback::serviceStarted() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", __func__);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (pushTimer) return;
  if (!MLSomeIPServiceClient::getInstance()->startFindService(MLSomeIPServiceClient::kRequesterLocation)) return;
  MLCoreManager::getInstance()->actGpsCurrentCoord(1);
  pushTimer.reset(new MLTimer(&MlLocationDataServiceCallback::subscribeLocationGeoLocation));
  pushTimer->start(kPushPeriodMs, kPushIndex);
}

void MlLocationDataServiceCallback::serviceStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", __func__);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!pushTimer) return;
  pushTimer->stop(kPushIndex);
  pushTimer.reset();
  MLSomeIPServiceClient::getInstance()->stopFindService(MLSomeIPServiceClient::kRequesterLocation);
}

void MlLocationDataServiceCallback::serviceRunning() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataServiceCallback] %s", __func__);
}

void MlLocationDataServiceCallback::locationChangeCurrentCoord(MlLocationCoordinateSystem system) {
  ML_LOG(ML_LOG_NORMAL,
         "[ML#][LocationDataServiceCallback] Server Requested to change current coord system as %d", system);
  MLCoreManager::getInstance()->actLocationCurrentCoord(system);
}

bool MlLocationDataServiceCallback::isPushing() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return pushTimer != nullptr;
}

void MlLocationDataServiceCallback::subscribeLocationGeoLocation(int) {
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
