#ifndef DAX_IAP_BLUETOOTH_PAIRING_H
#define DAX_IAP_BLUETOOTH_PAIRING_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPBluetoothPairingData;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPBluetoothPairing>.
class IDaxIAPBluetoothPairing {
 public:
  virtual ~IDaxIAPBluetoothPairing() {}
  /// Pairing of a Bluetooth component starts.
  virtual VelmoraError StartBluetoothPairing(uint16_t component, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) = 0;
  /// Pairing of a Bluetooth component stops.
  virtual VelmoraError StopBluetoothPairing(uint16_t component, uint8_t flag1, uint8_t flag2, uint8_t flag3) = 0;
};

/// Dispatcher of IDaxIAPBluetoothPairing, holder name "IAPBluetoothPairing".
template <>
class CallbackHolder<IDaxIAPBluetoothPairing> final : public DaxIAPCallbackHolderBase<IDaxIAPBluetoothPairing> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, true) {}
  VelmoraError StartBluetoothPairing(uint16_t component, const DaxSharedRef<VelmoraIAPBluetoothPairingData>& data) override {
    return DispatchOnActivity(1, DAX_IAP_RULE_ON_CHANGE, "IDaxIAPBluetoothPairing::StartBluetoothPairing", 0, &IDaxIAPBluetoothPairing::StartBluetoothPairing, component, data);
  }
  VelmoraError StopBluetoothPairing(uint16_t component, uint8_t flag1, uint8_t flag2, uint8_t flag3) override {
    return DispatchOnActivity(0, DAX_IAP_RULE_ON_CHANGE, "IDaxIAPBluetoothPairing::StopBluetoothPairing", 0, &IDaxIAPBluetoothPairing::StopBluetoothPairing, component, flag1, flag2, flag3);
  }
};

#endif  // DAX_IAP_BLUETOOTH_PAIRING_H
