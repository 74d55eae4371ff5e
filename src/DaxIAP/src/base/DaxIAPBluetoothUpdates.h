#ifndef DAX_IAP_BLUETOOTH_UPDATES_H
#define DAX_IAP_BLUETOOTH_UPDATES_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPBluetoothComponentStatus;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPBluetoothUpdates>.
class IDaxIAPBluetoothUpdates {
 public:
  virtual ~IDaxIAPBluetoothUpdates() {}
  /// The status of a Bluetooth component.
  virtual VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) = 0;
  /// The device asks for the initial component information (answered through the device's BluetoothComponentInformation).
  virtual VelmoraError OnInitialBluetoothComponentInformationRequest() = 0;
};

/// Dispatcher of IDaxIAPBluetoothUpdates, holder name "IAPBluetoothUpdates".
template <>
class CallbackHolder<IDaxIAPBluetoothUpdates> final : public DaxIAPCallbackHolderBase<IDaxIAPBluetoothUpdates> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnBluetoothUpdate(const DaxSharedRef<VelmoraIAPBluetoothComponentStatus>& status) override {
    return DispatchOnActivity(0, DAX_IAP_RULE_ALWAYS, "IDaxIAPBluetoothUpdates::OnBluetoothUpdate", 0, &IDaxIAPBluetoothUpdates::OnBluetoothUpdate, status);
  }
  VelmoraError OnInitialBluetoothComponentInformationRequest() override {
    return DispatchOnActivity(1, DAX_IAP_RULE_ALWAYS, "IDaxIAPBluetoothUpdates::OnInitialBluetoothComponentInformationRequest", 0, &IDaxIAPBluetoothUpdates::OnInitialBluetoothComponentInformationRequest);
  }
};

#endif  // DAX_IAP_BLUETOOTH_UPDATES_H
