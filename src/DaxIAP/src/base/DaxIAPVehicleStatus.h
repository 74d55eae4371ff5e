#ifndef DAX_IAP_VEHICLE_STATUS_H
#define DAX_IAP_VEHICLE_STATUS_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPVehicleStatus;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPVehicleStatus>.
class IDaxIAPVehicleStatus {
 public:
  virtual ~IDaxIAPVehicleStatus() {}
  /// Vehicle status updates start (1, with the wanted items) or stop (0).
  virtual VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) = 0;
};

/// Dispatcher of IDaxIAPVehicleStatus, holder name "IAPVehicleStatus".
template <>
class CallbackHolder<IDaxIAPVehicleStatus> final : public DaxIAPCallbackHolderBase<IDaxIAPVehicleStatus> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, true) {}
  VelmoraError OnVehicleActivity(int32_t activity, const DaxSharedRef<VelmoraIAPVehicleStatus>& status) override {
    return DispatchOnActivity(activity, DAX_IAP_RULE_ON_CHANGE, "IDaxIAPVehicleStatus::OnVehicleActivity", 0, &IDaxIAPVehicleStatus::OnVehicleActivity, activity, status);
  }
};

#endif  // DAX_IAP_VEHICLE_STATUS_H
