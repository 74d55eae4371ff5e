// The powertrain activity: logs notifications, display values and status,
// and forwards the gear of an active, not shift-locked display value.
#pragma once

#include "ProxyActivity.h"
#include "drn/services/powertrain/powertrain_proxy.h"

class PowertrainProxyActivity : public ProxyActivity<drn::services::powertrain::proxy::PowertrainProxy> {
 public:
  explicit PowertrainProxyActivity(ITELVOSomeipServiceCB* callback) : ProxyActivity(callback) {}
  ~PowertrainProxyActivity() override;

  void unSubscribe() override;
  void subscribe() override;

  void notificationsEventCallback();
  void displayValuesEventCallback();
  void statusEventCallback();

  void updateNotificationsMessage(const drn::services::powertrain::DT_notifications_struct& notification);
  void updateDisplayValueMessage(const drn::services::powertrain::DT_displayValues_struct& display);
  void updateStatusMessage(const drn::services::powertrain::DT_status_struct& status);
};
