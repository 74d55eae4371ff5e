// The odometry activity: forwards speeds, yaw rates and accelerations; its
// velocities and pose2D handlers exist but subscribe() installs neither.
#pragma once

#include "ProxyActivity.h"
#include "drn/services/odometry/odometry_proxy.h"

class OdometryProxyActivity : public ProxyActivity<drn::services::odometry::proxy::OdometryProxy> {
 public:
  explicit OdometryProxyActivity(ITELVOSomeipServiceCB* callback) : ProxyActivity(callback) {}
  ~OdometryProxyActivity() override;

  void unSubscribe() override;
  void subscribe() override;

  void speedEventCallback();
  void angularRatesEventCallback();
  void accelerationsEventCallback();
  void velocitiesEventCallback();
  void pose2DEventCallback();
};
