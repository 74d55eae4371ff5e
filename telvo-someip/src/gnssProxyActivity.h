// The GNSS activity: subscribes positions, posGnssSatInfos and
// positionsQuality and hands each position, quality record and batch of
// satellites to the client.
#pragma once

#include <mutex>
#include <vector>

#include "ProxyActivity.h"
#include "drn/services/gnss/gnss_proxy.h"

class GnssProxyActivity : public ProxyActivity<drn::services::gnss::proxy::GNSSProxy> {
 public:
  explicit GnssProxyActivity(ITELVOSomeipServiceCB* callback);
  ~GnssProxyActivity() override;

  void unSubscribe() override;
  void subscribe() override;

  // Receive handlers (runtime worker threads).
  void positionsEventCallback();
  void posGnssSatInfosEventCallback();
  void positionsQualityEventCallback();

  // One record each; position and quality callbacks run under m_mutex.
  void updatePositioningMessage(const drn::services::gnss::DT_positions_struct& position);
  void updatePositioningQualityMessage(const drn::services::gnss::DT_positionsQuality_struct& quality);
  void updateGnssSalInfoMessage(const drn::services::gnss::DT_posGnssSatInfos_struct& satellite);

 private:
  std::vector<_stSatelliteInfo> m_satelliteInfos;  // the current satellite batch
  std::mutex m_mutex;                              // serialises the three update operations
};
