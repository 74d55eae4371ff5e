#ifndef DAX_IAP_VEHICLE_STATUS_H
#define DAX_IAP_VEHICLE_STATUS_H

#include <stddef.h>

#include "DaxIAPCallbackInterface.h"

/// Eleven optional vehicle status items, each a presence byte and its value
/// (absent values 0). Plain, copied by value; in a start the present items
/// are the ones the device asked for.
struct VelmoraIAPVehicleStatus {
  uint8_t rangePresent;
  uint16_t range;
  uint8_t temperaturePresent;
  int16_t temperature;
  uint8_t rangeWarningPresent;
  uint8_t rangeWarning;
  uint8_t rangeGasolinePresent;
  uint16_t rangeGasoline;
  uint8_t rangeDieselPresent;
  uint16_t rangeDiesel;
  uint8_t rangeElectricPresent;
  uint16_t rangeElectric;
  uint8_t rangeCngPresent;
  uint16_t rangeCng;
  uint8_t rangeWarningGasolinePresent;
  uint8_t rangeWarningGasoline;
  uint8_t rangeWarningDieselPresent;
  uint8_t rangeWarningDiesel;
  uint8_t rangeWarningElectricPresent;
  uint8_t rangeWarningElectric;
  uint8_t rangeWarningCngPresent;
  uint8_t rangeWarningCng;
};
static_assert(offsetof(VelmoraIAPVehicleStatus, range) == 2 && offsetof(VelmoraIAPVehicleStatus, temperature) == 6 &&
                  offsetof(VelmoraIAPVehicleStatus, rangeWarning) == 9 &&
                  offsetof(VelmoraIAPVehicleStatus, rangeGasoline) == 12 &&
                  offsetof(VelmoraIAPVehicleStatus, rangeCng) == 24 &&
                  offsetof(VelmoraIAPVehicleStatus, rangeWarningCng) == 33 && sizeof(VelmoraIAPVehicleStatus) == 34,
              "field order and widths of the vehicle status");

/// What a client hands SendVehicleStatus: the values it reports, each
/// with its presence flag.
struct VelmoraIAPVehicleStatusRecord : VelmoraIAPVehicleStatus {};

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
