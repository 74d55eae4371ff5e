// The positioning activity: forwards dead-reckoned positions whose system
// and GNSS status are 1 through callbackPositioning.
#pragma once

#include <mutex>

#include "ProxyActivity.h"
#include "drn/services/positioning/positioning_proxy.h"

class PositioningProxyActivity : public ProxyActivity<drn::services::positioning::proxy::PositioningProxy> {
 public:
  explicit PositioningProxyActivity(ITELVOSomeipServiceCB* callback);
  ~PositioningProxyActivity() override;

  void unSubscribe() override;
  void subscribe() override;

  void positionsEventCallback();
  // Calls callbackPositioning under m_mutex.
  void updatePositioningMessage(const drn::services::positioning::DT_positions_struct& position);

 private:
  std::mutex m_mutex;
};
