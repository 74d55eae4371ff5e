#ifndef DAX_IAP_POWER_UPDATES_H
#define DAX_IAP_POWER_UPDATES_H

#include <stddef.h>

#include "DaxIAPCallbackInterface.h"

/// A power update (message 0xAE01): a plain record, allocated zeroed by its
/// producer and handed on under a shared reference.
struct VelmoraIAPPowerUpdate {
  uint8_t Parameter0Present;
  uint16_t Parameter0;
  uint8_t Parameter1Present;
  uint8_t Parameter1;  ///< boolean
  uint8_t Parameter2Present;
  uint8_t Parameter2;
  uint8_t Parameter4Present;
  uint8_t Parameter4;  ///< boolean
  uint8_t Parameter5Present;
  uint8_t Parameter5;
  uint8_t Parameter6Present;
  uint16_t Parameter6;
};
static_assert(offsetof(VelmoraIAPPowerUpdate, Parameter0) == 2 && offsetof(VelmoraIAPPowerUpdate, Parameter1) == 5 &&
                  offsetof(VelmoraIAPPowerUpdate, Parameter5) == 11 &&
                  offsetof(VelmoraIAPPowerUpdate, Parameter6) == 14 && sizeof(VelmoraIAPPowerUpdate) == 16,
              "field order and widths of the power update");

/// What a client asks StartPowerUpdates for: which power values the
/// updates carry, each an optional value with its flag.
struct VelmoraIAPPowerUpdateAttributes {
  uint8_t hasValue0;
  uint16_t value0;
  uint8_t hasValue1;
  uint8_t value1;  ///< boolean
  uint8_t hasValue2;
  uint8_t value2;
  uint8_t hasValue3;
  uint8_t value3;  ///< boolean
  uint8_t hasValue4;
  uint8_t value4;
  uint8_t hasValue5;
  uint16_t value5;
};

/// What the accessory tells the device about the power it provides
/// (message 0xAE03); each value is sent only when its flag is set.
struct VelmoraIAPPowerSourceUpdate {
  uint8_t hasAvailableCurrent;
  uint16_t availableCurrent;  ///< mA the device may draw
  uint8_t hasShouldCharge;
  uint8_t shouldCharge;  ///< boolean
};

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPPowerUpdates>.
class IDaxIAPPowerUpdates {
 public:
  virtual ~IDaxIAPPowerUpdates() {}
  /// A power update.
  virtual VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) = 0;
};

/// Dispatcher of IDaxIAPPowerUpdates, holder name "IAPPowerUpdates".
template <>
class CallbackHolder<IDaxIAPPowerUpdates> final : public DaxIAPCallbackHolderBase<IDaxIAPPowerUpdates> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnPowerUpdate(const DaxSharedRef<VelmoraIAPPowerUpdate>& update) override {
    return Dispatch("IDaxIAPPowerUpdates::OnPowerUpdate", 0, &IDaxIAPPowerUpdates::OnPowerUpdate, update);
  }
};

#endif  // DAX_IAP_POWER_UPDATES_H
