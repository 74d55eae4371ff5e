/*
 * Turns position records from the service into callbackPositioning calls. Once subscribe() has
 * run, each notification leads through positionsEventCallback() to updatePositioningMessage(),
 * which drops records that fail its three checks, copies the fields that are present and hands the
 * result on. The methods that touch the proxy do nothing while m_proxy is unset, so a subscribe()
 * made too early has to be repeated once there is a proxy.
 */
#include "positioningproxyactivity.h"

#include <cstring>

PositioningProxyActivity::PositioningProxyActivity(ITELVOSomeipServiceCB* callback) : ProxyActivity(callback) {}

// The handlers go first: they call this activity's members, which die before
// the base class releases the proxy.
PositioningProxyActivity::~PositioningProxyActivity() {
  if (m_proxy) StopReceiving(m_proxy->positions);
}

void PositioningProxyActivity::subscribe() {
  if (!m_proxy) return;
  // The cache holds one sample under kNewestN, so a newer position replaces one not yet read: the
  // receiver gets the latest position, not a complete track.
  m_proxy->positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->positions.SetReceiveHandler([this] { positionsEventCallback(); });
}

void PositioningProxyActivity::unSubscribe() {
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Positioning]unSubscribe");
  if (!m_proxy) return;
  m_proxy->positions.Unsubscribe();
}

void PositioningProxyActivity::positionsEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->positions, "positions",
                   [this](const drn::services::positioning::DT_positions_struct& record) {
                     updatePositioningMessage(record);
                   });
}

void PositioningProxyActivity::updatePositioningMessage(const drn::services::positioning::DT_positions_struct& position) {
  // Held until the callback returns, so records are delivered one at a time. std::mutex is not
  // recursive: a callback that led back into this method on the same thread would deadlock.
  std::lock_guard<std::mutex> lock(m_mutex);
  // A missing posType counts as a mismatch. A record of type 2, for example, returns here without
  // even the trace below.
  if (!position.posType.has_value() || position.posType.value() != 1) return;
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                      "[SOMEIP]posType = %d [1:deadReckoning|2:MapMatched|3:Static|4:MapMatched2|5:MapMatched3]\n",
                      static_cast<int>(position.posType.value()));
  // Both states must be present and equal to 1. With posType 1, statusSystem 1 and statusGNSS 0
  // the type is traced but nothing is forwarded.
  if (!position.statusSystem.has_value() || position.statusSystem.value() != 1) return;
  if (!position.statusGNSS.has_value() || position.statusGNSS.value() != 1) return;
  _stDRData data;
  // Fields the record lacks stay 0, and the receiver cannot tell them from a measured 0. The
  // memset also requires that _stDRData stay plain data, without members that have constructors.
  std::memset(&data, 0, sizeof data);
  if (position.latitude.has_value()) {
    data.latitude = position.latitude.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]latitude = %lf/%lf\n", data.latitude, data.latitude);
  }
  if (position.longitude.has_value()) {
    data.longitude = position.longitude.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]longitude = %lf/%lf\n", data.longitude, data.longitude);
  }
  if (position.altitudeMeanSeaLevel.has_value()) {
    data.altitudeMeanSeaLevel = position.altitudeMeanSeaLevel.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]altitudeMeanSeaLevel = %f/%f\n", data.altitudeMeanSeaLevel,
                        data.altitudeMeanSeaLevel);
  }
  if (position.headingYawAngle.has_value()) {
    data.headingYawAngle = position.headingYawAngle.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]headingYawAngle = %f/%f", data.headingYawAngle,
                        data.headingYawAngle);
  }
  if (position.speed3D.has_value()) {
    data.speed3D = position.speed3D.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]speed3D = %f/%f\n", data.speed3D, data.speed3D);
  }
  if (position.altitudeWGS84.has_value()) {
    data.altitudeWGS84 = position.altitudeWGS84.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]altitudeWGS84 = %f/%f\n", data.altitudeWGS84, data.altitudeWGS84);
  }
  if (position.accuracyHorizontal.has_value()) {
    data.accuracyHorizontal = position.accuracyHorizontal.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]accuracy Horizontal:%f/%f \n", data.accuracyHorizontal,
                        data.accuracyHorizontal);
  }
  if (position.accuracyVertical.has_value()) {
    data.accuracyVertical = position.accuracyVertical.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]accuracy Vertical:%f/%f\n", data.accuracyVertical,
                        data.accuracyVertical);
  }
  if (position.accuracySpeed3D.has_value()) {
    data.accuracySpeed3D = position.accuracySpeed3D.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]accuracy speed3D = %f/%f\n", data.accuracySpeed3D,
                        data.accuracySpeed3D);
  }
  if (m_pCallback != nullptr) m_pCallback->callbackPositioning(data);
}
