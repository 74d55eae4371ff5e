#ifndef DAX_IAP_BLUETOOTH_PAIRING_H
#define DAX_IAP_BLUETOOTH_PAIRING_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"

/// Public part of the device's pairing data (message 0x0B00, parameter 1).
struct VelmoraIAPBluetoothPairingDataView {
  uint64_t Length;
  const uint8_t* Bytes;
};
static_assert(offsetof(VelmoraIAPBluetoothPairingDataView, Bytes) == 8, "field order of the pairing data");

/// The owned pairing data: the public part and the bytes it points into.
class VelmoraIAPBluetoothPairingData : public VelmoraIAPBluetoothPairingDataView {
 public:
  /// An empty byte array (growth step 1), then Clear.
  VelmoraIAPBluetoothPairingData();
  /// Length 0, pointer null; the buffer stays for the next Store.
  void Clear();
  /// Copies the source's bytes (a stored record is replaced, never appended
  /// to); a zero length copies nothing and keeps the source's pointer. 0, or
  /// 12 with the record reading as length 0 and null.
  VelmoraError Store(const VelmoraIAPBluetoothPairingDataView& source);
  /// Takes over parsed's bytes by exchanging the arrays (parsed then holds
  /// the record's previous buffer); an empty parsed changes only the public
  /// part (length 0, null). Always 0.
  VelmoraError StoreParsed(DaxArray<uint8_t>& parsed);

 private:
  DaxArray<uint8_t> m_bytes;
};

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
