/*
 * Logs the events of three data services and acts on none of them. Each listener is a singleton
 * without state of its own, and its methods write the event name, with the reported number where
 * there is one, to the normal log.
 */
#include "MlDataServiceCallbacks.h"

#include "MLLog.h"

// The function-local static is initialised once even when several threads make the first call. The
// object is never deleted, so a pointer to it stays valid until the process ends.
MlGpsDataServiceCallback* MlGpsDataServiceCallback::getInstance() {
  static MlGpsDataServiceCallback* instance = new MlGpsDataServiceCallback();
  return instance;
}
void MlGpsDataServiceCallback::serviceStarted() { ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataService] %s", __func__); }
void MlGpsDataServiceCallback::serviceStopped() { ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataService] %s", __func__); }
void MlGpsDataServiceCallback::subscribed(int object) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataService] %s %d", __func__, object);
}
void MlGpsDataServiceCallback::unsubscribed(int object) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][GpsDataService] %s %d", __func__, object);
}

// Created once and kept in the same way as the GPS listener.
MlLocationDataServiceCallback* MlLocationDataServiceCallback::getInstance() {
  static MlLocationDataServiceCallback* instance = new MlLocationDataServiceCallback();
  return instance;
}
void MlLocationDataServiceCallback::serviceStarted() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataService] %s", __func__);
}
void MlLocationDataServiceCallback::serviceStopped() {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataService] %s", __func__);
}
void MlLocationDataServiceCallback::subscribed(int object) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataService] %s %d", __func__, object);
}
void MlLocationDataServiceCallback::unsubscribed(int object) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][LocationDataService] %s %d", __func__, object);
}

MlMediaDataServiceCallback* MlMediaDataServiceCallback::getInstance() {
  static MlMediaDataServiceCallback* instance = new MlMediaDataServiceCallback();
  return instance;
}
void MlMediaDataServiceCallback::serviceStarted() { ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataService] %s", __func__); }
void MlMediaDataServiceCallback::serviceStopped() { ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataService] %s", __func__); }
// The status is logged as the bare number received, without a check of its range.
void MlMediaDataServiceCallback::playerStatus(int status) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataService] %s %d", __func__, status);
}
void MlMediaDataServiceCallback::playbackPosition(int position) {
  ML_LOG(ML_LOG_NORMAL, "[ML#][MediaDataService] %s %d", __func__, position);
}
