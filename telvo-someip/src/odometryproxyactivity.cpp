/*
 * Passes odometry records from the service proxy to the client's callbacks, one call per delivered
 * record and with nothing stored in between. subscribe() ties the speeds, accelerations and
 * angularRates members to their handlers, which run each new record through ForEachNewRecord() and
 * a lambda. A record is delivered, skipped by an early return, or dropped because value() threw on
 * an absent member. For those three members confidence only chooses the trace text, so the client
 * gets values of poor confidence as well.
 */
#include "odometryproxyactivity.h"

namespace odometry = drn::services::odometry;

namespace {
// valid 0, bestGuess 1; init 2, error 3, errorInputData 4 are not
bool IsValid(std::uint32_t confidence) { return confidence <= 1; }
// Stands in for an absent confidence in the speed and angular rate handlers, so that such a record
// is traced as invalid: IsValid(2) is false.
constexpr std::uint32_t kConfidenceInit = 2;
}  // namespace

// The handlers go first: they call this activity's members, which die before
// the base class releases the proxy.
OdometryProxyActivity::~OdometryProxyActivity() {
  // The member accesses in the argument list need a proxy, so the test has to come first.
  if (m_proxy) StopReceiving(m_proxy->speeds, m_proxy->accelerations, m_proxy->angularRates);
}

void OdometryProxyActivity::subscribe() {
  if (!m_proxy) return;
  // One cached sample per member: of several that arrive before Update() runs, only the newest is
  // seen, with all its records.
  m_proxy->speeds.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->accelerations.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->angularRates.Subscribe(ara::com::EventCacheUpdatePolicy::kNewestN, 1);
  m_proxy->speeds.SetReceiveHandler([this] { speedEventCallback(); });
  m_proxy->angularRates.SetReceiveHandler([this] { angularRatesEventCallback(); });
  m_proxy->accelerations.SetReceiveHandler([this] { accelerationsEventCallback(); });
}

void OdometryProxyActivity::unSubscribe() {
  SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP][Odometry]unSubscribe");
  if (!m_proxy) return;
  // The receive handlers stay installed after this; the destructor unsets them.
  m_proxy->speeds.Unsubscribe();
  m_proxy->accelerations.Unsubscribe();
  m_proxy->angularRates.Unsubscribe();
}

void OdometryProxyActivity::speedEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->speeds, "speeds", [this](const odometry::DT_speeds_struct& entry) {
    // A record with no value is skipped quietly. One with a value but no type gets as far as
    // type.value(), throws, and is traced as dropped.
    if (!entry.value.has_value()) return;
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]speed type = %d (speedWithOffset = 1 (km/h))",
                        static_cast<int>(entry.type.value()));
    const std::uint32_t confidence = entry.confidence.value_or(kConfidenceInit);
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                        "[SOMEIP]speed confidence = %d (valid:0 bestGuess:1 init:2 error:3 errorInputData:4)",
                        static_cast<int>(confidence));
    const double speed = entry.value.value();
    if (IsValid(confidence)) {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]speed = %lf km/h ((min,Mmx) : 0~999)", speed);
    } else {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]invalid speed = %lf km/h ((min,Mmx) : 0~999)", speed);
    }
    // Confidence is not handed on: a speed of 87.5 with confidence 3 is traced as invalid and
    // still delivered as 87.5.
    if (m_pCallback != nullptr) m_pCallback->callbackSpeed(speed);
  });
}

void OdometryProxyActivity::angularRatesEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->angularRates, "angularRates", [this](const odometry::DT_angularRates_struct& entry) {
    std::uint32_t confidence = kConfidenceInit;
    if (entry.confidence.has_value()) {
      confidence = entry.confidence.value();
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                          "[SOMEIP]confidence = %d(valid:0 bestGuess:1 init:2 error:3 errorInputData:4)",
                          static_cast<int>(confidence));
    }
    if (entry.type.has_value()) {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]type = %d(yawRate = 0)", static_cast<int>(entry.type.value()));
    }
    // The variance is only traced, yet its absence skips the record, and the client sees no yaw
    // rate for it.
    if (!entry.value.has_value() || !entry.variance.has_value()) return;
    const double yaw_rate = entry.value.value();
    const double variance = entry.variance.value();
    if (IsValid(confidence)) {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                          "[SOMEIP]yawRate = %lf rad/s ((min,Mmx) : -6.8 ~ 6.8), variance = %lf", yaw_rate, variance);
    } else {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                          "[SOMEIP]invalid yawRate = %lf rad/s ((min,Mmx) : -6.8 ~ 6.8), variance = %lf", yaw_rate,
                          variance);
    }
    if (m_pCallback != nullptr) m_pCallback->callbackYawRate(yaw_rate);
  });
}

void OdometryProxyActivity::accelerationsEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->accelerations, "accelerations", [this](const odometry::DT_accelerations_struct& entry) {
    // Confidence is required here, unlike in the speed and angular rate handlers: value() throws
    // when it is absent, before the type is looked at.
    const std::uint32_t confidence = entry.confidence.value();
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                        "[SOMEIP]confidence = %d (valid:0 bestGuess:1 init:2 error:3 errorInputData:4)",
                        static_cast<int>(confidence));
    if (!entry.type.has_value()) return;
    const float acceleration = entry.value.value();
    // Used for the trace alone, so an absent variance becomes 0 and does not cost the record.
    const double variance = entry.variance.value_or(0.0f);
    // Type 0 is the X axis; any other type, 1 or 5 alike, goes on to the Y callback.
    if (entry.type.value() == 0) {
      if (IsValid(confidence)) {
        SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                            "[SOMEIP]accelerX_ = %lfm/s^2 ((min,Mmx) : -661.00 ~ 661.00), variance = %lf",
                            static_cast<double>(acceleration), variance);
      } else {
        SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                            "[SOMEIP]invalid accelerX_ = %lfm/s^2 ((min,Mmx) : -661.00 ~ 661.00), variance = %lf",
                            static_cast<double>(acceleration), variance);
      }
      if (m_pCallback != nullptr) m_pCallback->callbackAccelerationX(acceleration);
      // Leaves the lambda for this record only; the batch goes on with the next one.
      return;
    }
    if (IsValid(confidence)) {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                          "[SOMEIP]accelerY = %lfm/s^2 ((min,Mmx) : -661.00 ~ 661.00), variance = %lf",
                          static_cast<double>(acceleration), variance);
    } else {
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL,
                          "[SOMEIP]invalid accelerY = %lfm/s^2 ((min,Mmx) : -661.00 ~ 661.00), variance = %lf",
                          static_cast<double>(acceleration), variance);
    }
    if (m_pCallback != nullptr) m_pCallback->callbackAccelerationY(acceleration);
  });
}

void OdometryProxyActivity::velocitiesEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->velocities, "velocities", [this](const odometry::DT_velocities_struct& entry) {
    if (!entry.type.has_value() || !entry.value.has_value()) return;
    // A record carries one axis, and the other is delivered as 0: type 0 with 3.2 gives (3.2, 0),
    // type 1 with -0.4 gives (0, -0.4). Another type copies neither, and the client gets (0, 0).
    double x = 0.0;
    double y = 0.0;
    if (entry.type.value() == 0) {
      // Required although only traced: without a variance this throws before the callback is
      // reached.
      const double variance = entry.variance.value();
      x = entry.value.value();
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]velocityX_ = %lf, variance = %lf", x, variance);
    } else if (entry.type.value() == 1) {
      const double variance = entry.variance.value();
      y = entry.value.value();
      SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]velocityY_ = %lf, variance = %lf", y, variance);
    }
    // The client gets the velocity components, as its interface names them.
    if (m_pCallback != nullptr) m_pCallback->callbackVelocity(x, y);
  });
}

void OdometryProxyActivity::pose2DEventCallback() {
  if (!m_proxy) return;
  ForEachNewRecord(m_proxy->pose2D, "pose2D", [this](const odometry::DT_pose2D_struct& entry) {
    // A pose is delivered only when complete and with confidence 0 or 1, so here confidence
    // decides delivery and not just the trace text. The has_value() tests come before IsValid(),
    // and short-circuiting keeps value() from throwing. Confidence 2 is skipped without a trace.
    if (!entry.positionX.has_value() || !entry.positionY.has_value() || !entry.yawAngle.has_value() ||
        !entry.positionXVariance.has_value() || !entry.positionYVariance.has_value() ||
        !entry.yawAngleVariance.has_value() || !entry.pose2dConfidence.has_value() ||
        !IsValid(entry.pose2dConfidence.value())) {
      return;
    }
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]positionX = %lf, variance = %lf", entry.positionX.value(),
                        static_cast<double>(entry.positionXVariance.value()));
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]positionY = %lf, variance = %lf", entry.positionY.value(),
                        static_cast<double>(entry.positionYVariance.value()));
    SOMEIP_ACTIVITY_LOG(QD_LOG_LEVEL_DETAIL, "[SOMEIP]yawAngle = %lf, variance = %lf",
                        static_cast<double>(entry.yawAngle.value()), static_cast<double>(entry.yawAngleVariance.value()));
    // Position X, position Y and yaw angle, as the client interface names them.
    if (m_pCallback != nullptr) {
      // The casts narrow to the callback's float parameters, which hold 24 significant bits: a
      // position of 16777217 arrives as 16777216.
      m_pCallback->callbackPose2D(static_cast<float>(entry.positionX.value()), static_cast<float>(entry.positionY.value()),
                                  entry.yawAngle.value());
    }
  });
}
