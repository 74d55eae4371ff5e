#ifndef DAX_IAP_POWER_UPDATES_H
#define DAX_IAP_POWER_UPDATES_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPPowerUpdate;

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
