#ifndef DAX_IAP_LOCATION_INFO_H
#define DAX_IAP_LOCATION_INFO_H

#include "DaxIAPCallbackInterface.h"

/// Location data a client hands the device (SendLocationInformation): count
/// NMEA sentences, each its bytes (no CR LF) and their length. Nothing is
/// owned.
struct VelmoraIAPLocationInformation {
  uint32_t count;
  const uint8_t* const* sentences;
  const uint32_t* lengths;
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPLocationInfo>.
class IDaxIAPLocationInfo {
 public:
  virtual ~IDaxIAPLocationInfo() {}
  /// Location information starts (1, with the NMEA sentence mask) or stops (0).
  virtual VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t sentence_mask) = 0;
  /// The GPRMC data status values.
  virtual VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t status_mask) = 0;
};

/// Dispatcher of IDaxIAPLocationInfo, holder name "IAPLocationInfo".
template <>
class CallbackHolder<IDaxIAPLocationInfo> final : public DaxIAPCallbackHolderBase<IDaxIAPLocationInfo> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, true) {}
  VelmoraError OnLocationInfoActivity(int32_t activity, uint32_t sentence_mask) override {
    return DispatchOnActivity(activity, DAX_IAP_RULE_ON_CHANGE, "IDaxIAPLocationInfo::OnLocationInfoActivity", 0, &IDaxIAPLocationInfo::OnLocationInfoActivity, activity, sentence_mask);
  }
  VelmoraError OnGPRMCDataStatusValuesNotification(uint32_t status_mask) override {
    return DispatchOnActivity(DAX_IAP_ACTIVITY_INFORMATION, DAX_IAP_RULE_ALWAYS_KEEP_MARK, "IDaxIAPLocationInfo::OnGPRMCDataStatusValuesNotification", 0, &IDaxIAPLocationInfo::OnGPRMCDataStatusValuesNotification, status_mask);
  }
};

#endif  // DAX_IAP_LOCATION_INFO_H
