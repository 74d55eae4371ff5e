// The vehicle-data library's client callback interface and the plain
// records that travel through it. Callbacks arrive on the SOME/IP runtime's
// worker threads; a record passed by reference is valid during the call only.
#pragma once

#include <cstdint>
#include <vector>

// One position (GNSS, dead-reckoned, or from the positioning service);
// fields not filled read 0.
struct _stDRData {
  uint32_t preciseLocalTimeSeconds;
  double latitude;
  double longitude;
  float altitudeWGS84;
  float altitudeMeanSeaLevel;
  float headingYawAngle;
  float speed2D;
  float speed3D;
  float accuracySpeed3D;
  float accuracyHorizontal;
  float accuracyVertical;
  float accuracyYawAngle;
};

// One satellite.
struct _stSatelliteInfo {
  uint32_t satelliteNo;
  uint32_t satInfoAzimuth;
  uint32_t satInfoElevationAngle;
  uint32_t satInfoGNSSID;
  uint32_t satInfoSNR;
  uint32_t satInfoSatID;
};

// The quality of one GNSS fix.
struct _stGnssQuality {
  uint32_t statusFixType;
  uint32_t satsInView;
  uint32_t satsInUse;
  uint32_t updateRateGNSS;
};

// Every callback does nothing and returns true unless overridden; callers
// ignore the result.
class ITELVOSomeipServiceCB {
 public:
  virtual ~ITELVOSomeipServiceCB() = default;
  virtual bool callbackSpeed(double /*speed_kmh*/) { return true; }
  virtual bool callbackVelocity(double /*x*/, double /*y*/) { return true; }
  virtual bool callbackYawRate(const double& /*yaw_rate*/) { return true; }
  // Reserved slot; nothing calls it.
  virtual bool callbackReserved() { return true; }
  virtual bool callbackAccelerationX(const float& /*acceleration*/) { return true; }
  virtual bool callbackAccelerationY(const float& /*acceleration*/) { return true; }
  virtual bool callbackPose2D(float /*x*/, float /*y*/, float /*yaw_angle*/) { return true; }
  virtual bool callbackGnss(const _stDRData& /*position*/) { return true; }
  virtual bool callbackGnssDR(const _stDRData& /*position*/) { return true; }
  virtual bool callbackGnssQuality(const _stGnssQuality& /*quality*/) { return true; }
  virtual bool callbackSatelliteInfo(const std::vector<_stSatelliteInfo>& /*satellites*/) { return true; }
  virtual bool callbackPositioning(const _stDRData& /*position*/) { return true; }
  virtual bool callbackGear(uint32_t /*gear*/) { return true; }
};
