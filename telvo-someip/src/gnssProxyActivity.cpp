/*
 * Turns GNSS notifications of the service proxy into calls on the client's callback object.
 * subscribe() installs the receive handlers; each pulls the new samples and feeds their records to
 * an update method, which copies usable values into a zeroed plain struct. Positions and quality
 * records reach the client one by one from inside their update methods, while satellites are
 * gathered in m_satelliteInfos and delivered once per notification. A std::runtime_error thrown on
 * a record costs that record only. The creator must assign m_proxy before subscribe(), which does
 * nothing without it.
 */
#include "gnssProxyActivity.h"

#include <cstring>

namespace {
// Value type codes, listed in the trace texts below as 1 init, 2 error, 3 logical value and 4
// physical value.
constexpr std::uint32_t kPhysicalValue = 4;
constexpr std::uint32_t kLogicalValue = 3;

template <typename ValueType>
bool IsPhysical(const ValueType& value_type) {
  // has_value() comes first so that an absent value type yields false instead of throwing; the
  // caller then leaves its field at 0. Code 3 gives false, 4 gives true.
  return value_type.has_value() && value_type.value() == kPhysicalValue;
}
}  // namespace

GnssProxyActivity::GnssProxyActivity(ITELVOSomeipServiceCB* callback) : ProxyActivity(callback) {}

// The handlers go first: they call this activity's members, which die before
// the base class releases the proxy.
GnssProxyActivity::~GnssProxyActivity() {
  // The test guards the argument list, which dereferences the proxy before StopReceiving() runs.
  if (m_proxy) StopReceiving(m_proxy->positions, m_proxy->posGnssSatInfos, m_proxy->positionsQuality);
}

void GnssProxyActivity::subscribe() {
  if (!m_proxy) return;
  // A cache of one keeps just the newest sample per member: if three arrive before a handler calls
  // Update(), it sees the third only. One sample can still carry many records.
  m_proxy->positions.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->posGnssSatInfos.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->positionsQuality.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  // The lambdas hold a plain this pointer and do not keep the activity alive. A handler added here
  // needs its member in the destructor's StopReceiving() list too.
  m_proxy->positions.SetReceiveHandler([this] { positionsEventCallback(); });
  m_proxy->posGnssSatInfos.SetReceiveHandler([this] { posGnssSatInfosEventCallback(); });
  m_proxy->positionsQuality.SetReceiveHandler([this] { positionsQualityEventCallback(); });
}

void GnssProxyActivity::unSubscribe() {
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Gnss]unSubscribe");
  if (!m_proxy) return;
  // Ends the subscriptions but leaves the receive handlers and the proxy in place, so the
  // destructor still has handlers to unset.
  m_proxy->positions.Unsubscribe();
  m_proxy->posGnssSatInfos.Unsubscribe();
  m_proxy->positionsQuality.Unsubscribe();
}

void GnssProxyActivity::positionsEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->positions, "positions",
                   [this](const drn::services::gnss::DT_positions_struct& record) { updatePositioningMessage(record); });
}

void GnssProxyActivity::positionsQualityEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->positionsQuality, "positionsQuality",
                   [this](const drn::services::gnss::DT_positionsQuality_struct& record) {
                     updatePositioningQualityMessage(record);
                   });
}

// Runs its own sample loop instead of ForEachNewRecord(), because the client receives the
// satellites of a notification as one vector and not record by record.
void GnssProxyActivity::posGnssSatInfosEventCallback() {
  if (!m_proxy) return;
  auto& field = m_proxy->posGnssSatInfos;
  if (!field.Update()) return;
  const auto& samples = field.GetCachedSamples();
  if (samples.empty()) return;
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]posGnssSatInfos size:%d DT_positions_struct size:%d\n",
                      static_cast<int>(samples.size()), static_cast<int>(sizeof(drn::services::gnss::DT_positions_struct)));
  // Starts a new batch; without this, satellites of earlier notifications would be reported again.
  m_satelliteInfos.clear();
  for (const auto& sample : samples) {
    for (const auto& record : *sample) {
      try {
        // The try block sits inside the loop so that one bad record does not end the batch. Of 12
        // records, with one throwing and one lacking satelliteNo, the other 10 can still be
        // delivered.
        updateGnssSalInfoMessage(record);
      } catch (const std::runtime_error& error) {
        SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_ERROR, "[SOMEIP]posGnssSatInfos record without a required member dropped: %s\n",
                            error.what());
      }
    }
  }
  // A batch in which no record survived causes no call, so the client is not told of it by an
  // empty vector. The vector is passed by reference and cleared by the next batch: a client that
  // needs it later must copy it.
  if (m_pCallback != nullptr && !m_satelliteInfos.empty()) m_pCallback->callbackSatelliteInfo(m_satelliteInfos);
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_NORMAL, "[SOMEIP][SAL] posGnssSatInfos size:%d\n",
                      static_cast<int>(m_satelliteInfos.size()));
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]posGnssSatInfos end\n");
}

// The client is called with m_mutex held. The mutex is not recursive, so a callback must not lead
// back into an update method on the same thread.
void GnssProxyActivity::updatePositioningMessage(const drn::services::gnss::DT_positions_struct& position) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!position.type.has_value()) return;
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_NORMAL, "[SOMEIP]type = %d [1:GNSS|2:GNSSDR]\n", static_cast<int>(position.type.value()));
  _stDRData data;
  // Fields not filled below reach the client as 0, and no flag tells such a 0 from a measured one.
  // accuracySpeed3D is one that this method leaves at 0.
  std::memset(&data, 0, sizeof data);
  if (position.messageCounter.has_value()) {
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]messageCounter = %d \n",
                        static_cast<int>(position.messageCounter.value()));
  }
  // Each measurement below is copied only when its value type is 4. With latitudeValueType 4 and
  // latitude 48.1 but longitudeValueType 2, the client gets 48.1 and 0. A value type of 4 whose
  // value is absent makes value() throw, and the record is dropped rather than delivered in part.
  if (IsPhysical(position.latitudeValueType)) {
    data.latitude = position.latitude.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                        "[SOMEIP]latitudeValueType = %d [1:Init|2:Error|3:LogicalValue|4:PhysicalValue] latitude:%lf/%1f\n",
                        4, data.latitude, data.latitude);
  }
  if (IsPhysical(position.longitudeValueType)) {
    data.longitude = position.longitude.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]longitudeValueType = %d longitude:%lf/%1f\n", 4, data.longitude,
                        data.longitude);
  }
  if (IsPhysical(position.altitudeMeanSeaLevelValueType)) {
    data.altitudeMeanSeaLevel = position.altitudeMeanSeaLevel.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]altitudeMeanSeaLevelValueType = %d altitudeMeanSeaLevel:%lf/%1f\n",
                        4, data.altitudeMeanSeaLevel, data.altitudeMeanSeaLevel);
  }
  if (IsPhysical(position.yawAngleValueType)) {
    data.headingYawAngle = position.yawAngle.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]yawAngleValueType = %d yawAngle:%lf/%lf\n", 4,
                        data.headingYawAngle, data.headingYawAngle);
  }
  if (IsPhysical(position.speed2DValueType)) {
    data.speed2D = position.speed2D.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]speed2DValueType = %d speed2D:%lf/%lf\n", 4, data.speed2D,
                        data.speed2D);
  }
  if (IsPhysical(position.speed3DValueType)) {
    data.speed3D = position.speed3D.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]speed3DValueType = %d speed3D:%lf/%lf\n", 4, data.speed3D,
                        data.speed3D);
  }
  if (IsPhysical(position.altitudeWGS84ValueType)) {
    data.altitudeWGS84 = position.altitudeWGS84.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]altitudeWGS84ValueType = %d altitudeWGS84:%lf/%lf\n", 4,
                        data.altitudeWGS84, data.altitudeWGS84);
  }
  if (IsPhysical(position.accuracyHorizontalValueType)) {
    data.accuracyHorizontal = position.accuracyHorizontal.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]accuracyHorizontalValueType = %d accuracyHorizontal:%lf/%lf\n", 4,
                        data.accuracyHorizontal, data.accuracyHorizontal);
  }
  if (IsPhysical(position.accuracyVerticalValueType)) {
    data.accuracyVertical = position.accuracyVertical.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]accuracyVerticalValueType = %d accuracyVertical:%lf/%lf\n", 4,
                        data.accuracyVertical, data.accuracyVertical);
  }
  if (IsPhysical(position.accuracyYawAngleValueType)) {
    data.accuracyYawAngle = position.accuracyYawAngle.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]accuracyYawAngleValueType = %d accuracyYawAngle:%lf/%lf\n", 4,
                        data.accuracyYawAngle, data.accuracyYawAngle);
  }
  if (IsPhysical(position.preciseLocalTimeSecondsValueType)) {
    data.preciseLocalTimeSeconds = position.preciseLocalTimeSeconds.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                        "[SOMEIP]preciseLocalTimeSecondsValueType = %d preciseLocalTimeSeconds:%d/%d\n", 4,
                        static_cast<int>(data.preciseLocalTimeSeconds), static_cast<int>(data.preciseLocalTimeSeconds));
  }
  if (m_pCallback == nullptr) return;
  // Type 1 goes to callbackGnss; any other value takes the second branch, so 2 and also an
  // unlisted 7 reach callbackGnssDR.
  if (position.type.value() == 1) {
    m_pCallback->callbackGnss(data);
  } else {
    m_pCallback->callbackGnssDR(data);
  }
}

void GnssProxyActivity::updatePositioningQualityMessage(const drn::services::gnss::DT_positionsQuality_struct& quality) {
  std::lock_guard<std::mutex> lock(m_mutex);
  _stGnssQuality data;
  std::memset(&data, 0, sizeof data);
  // value() makes positionType a required member: when it is absent, this throws and the client
  // gets no quality record. The lock_guard frees m_mutex on that path too.
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_NORMAL, "[SOMEIP][QUALITY]positionType:%d [1:GNSS]\n",
                      static_cast<int>(quality.positionType.value()));
  (void)quality.qualityValue33.value();  // a record without its last member is malformed
  if (IsPhysical(quality.satsInViewValueType)) {
    data.satsInView = quality.satsInView.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][QUALITY]satsInViewValueType = %d satsInView:%d/%d\n", 4,
                        static_cast<int>(data.satsInView), static_cast<int>(data.satsInView));
  }
  if (IsPhysical(quality.updateRateGNSSValueType)) {
    data.updateRateGNSS = quality.updateRateGNSS.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][QUALITY]updateRateGNSSValueType = %d updateRateGNSS:%d/%d\n", 4,
                        static_cast<int>(data.updateRateGNSS), static_cast<int>(data.updateRateGNSS));
  }
  // satsInUse follows its own rule. Code 3 only traces the logical values and leaves the field at
  // 0; any other code, 1 and 2 as well as 4, copies satsInUse and throws if that is absent.
  if (quality.satsInUseValueType.has_value()) {
    if (quality.satsInUseValueType.value() == kLogicalValue) {
      if (quality.satsInViewLogicalValue.has_value()) {
        SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][QUALITY]satsInViewLogicalValue:%d\n",
                            static_cast<int>(quality.satsInViewLogicalValue.value()));
      }
      if (quality.satsInUseLogicalValue.has_value()) {
        SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][QUALITY]satsInUseLogicalValue:%d \n",
                            static_cast<int>(quality.satsInUseLogicalValue.value()));
      }
    } else {
      data.satsInUse = quality.satsInUse.value();
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][QUALITY]satsInUseValueType = %d satsInUse:%d/%d\n",
                          static_cast<int>(quality.satsInUseValueType.value()), static_cast<int>(data.satsInUse),
                          static_cast<int>(data.satsInUse));
    }
  }
  // No value type goes with this member, so presence alone decides. An absent fix type reads 0,
  // the number the trace text lists as init.
  if (quality.statusFixType.has_value()) {
    data.statusFixType = quality.statusFixType.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][QUALITY]statusFixType:%d/%d (0:init|1:no|2:2D|3:3D|4:Time)\n",
                        static_cast<int>(data.statusFixType), static_cast<int>(data.statusFixType));
  }
  if (m_pCallback != nullptr) m_pCallback->callbackGnssQuality(data);
}

void GnssProxyActivity::updateGnssSalInfoMessage(const drn::services::gnss::DT_posGnssSatInfos_struct& satellite) {
  std::lock_guard<std::mutex> lock(m_mutex);
  _stSatelliteInfo info;
  std::memset(&info, 0, sizeof info);
  // A satellite without a number, or below without a GNSSID, is left out of the batch quietly.
  if (!satellite.satelliteNo.has_value()) return;
  info.satelliteNo = satellite.satelliteNo.value();
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][SAL]satelliteNo = %d-------------------------------------------------\n",
                      static_cast<int>(info.satelliteNo));
  if (!satellite.satInfoGNSSID.has_value()) return;
  info.satInfoGNSSID = satellite.satInfoGNSSID.value();
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                      "[SOMEIP][SAL]satInfoGNSSID = %d/%d [0 GPS | 1 GLONASS | 2 GALILEO | 3 BEIDOU | 4 QZSS | 5 WAAS | 6 "
                      "EGNOS | 7 MSAS | 8 OTHER_OR_UNKNOWN | 9 SDCM | 10 SBAS_GENERIC]\n",
                      static_cast<int>(info.satInfoGNSSID), static_cast<int>(info.satInfoGNSSID));
  if (IsPhysical(satellite.satInfoAzimuthValueType)) {
    info.satInfoAzimuth = satellite.satInfoAzimuth.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                        "[SOMEIP][SAL]satInfoAzimuthValueType = %d[1:Init|2:Error|3:LogicalValue|4:PhysicalValue] "
                        "satInfoAzimuth:%d/%d\n",
                        4, static_cast<int>(info.satInfoAzimuth), static_cast<int>(info.satInfoAzimuth));
  }
  // Traced whenever present, but stored only by the next block: an angle of 35 with value type 2
  // shows in the trace while the client gets 0.
  if (satellite.satInfoElevationAngle.has_value()) {
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][SAL]satInfoElevationAngle = %d\n",
                        static_cast<int>(satellite.satInfoElevationAngle.value()));
  }
  if (IsPhysical(satellite.satInfoElevationAngleValueType)) {
    info.satInfoElevationAngle = satellite.satInfoElevationAngle.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][SAL]satInfoElevationAngleValueType = %d satInfoElevationAngle:%d/%d\n",
                        4, static_cast<int>(info.satInfoElevationAngle), static_cast<int>(info.satInfoElevationAngle));
  }
  if (satellite.satInfoSatID.has_value()) {
    info.satInfoSatID = satellite.satInfoSatID.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][SAL]satInfoSatID = %d/%d\n", static_cast<int>(info.satInfoSatID),
                        static_cast<int>(info.satInfoSatID));
  }
  if (IsPhysical(satellite.satInfoSNRValueType)) {
    info.satInfoSNR = satellite.satInfoSNR.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][SAL]satInfoSNRValueType = %d satInfoSNR:%d/%d\n", 4,
                        static_cast<int>(info.satInfoSNR), static_cast<int>(info.satInfoSNR));
  }
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_NORMAL,
                      "[SOMEIP][SAL]-------------------------------------------------------------------\n");
  // Appending comes last so that a value() throwing above leaves no half-filled entry in the
  // batch.
  m_satelliteInfos.push_back(info);
}
