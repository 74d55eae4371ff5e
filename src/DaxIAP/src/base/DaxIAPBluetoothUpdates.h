#ifndef DAX_IAP_BLUETOOTH_UPDATES_H
#define DAX_IAP_BLUETOOTH_UPDATES_H

#include <stddef.h>

#include "DaxIAPCallbackInterface.h"

/// The status of one Bluetooth component of the accessory: a plain record
/// that owns nothing (the text belongs to whoever built it). Also the entry
/// type of the device's BluetoothComponentInformation.
struct VelmoraIAPBluetoothComponentStatus {
  uint16_t ComponentIdentifier;
  uint8_t Byte1Present;
  uint8_t Byte1;
  uint8_t Byte2Present;
  uint8_t Byte2;
  uint8_t Value32Present;
  uint32_t Value32;
  uint8_t Byte3Present;
  uint8_t Byte3;
  uint8_t TextPresent;
  const char* Text;
  uint8_t ProfilesPresent;  ///< 1 when the device reported a profile list
  uint64_t ProfileMask;     ///< bit n: profile n (modulo 64) reported
};
static_assert(offsetof(VelmoraIAPBluetoothComponentStatus, Byte1) == 3 &&
                  offsetof(VelmoraIAPBluetoothComponentStatus, Value32) == 8 &&
                  offsetof(VelmoraIAPBluetoothComponentStatus, Byte3) == 13 &&
                  offsetof(VelmoraIAPBluetoothComponentStatus, Text) == 16 &&
                  offsetof(VelmoraIAPBluetoothComponentStatus, ProfilesPresent) == 24 &&
                  offsetof(VelmoraIAPBluetoothComponentStatus, ProfileMask) == 32,
              "field order and widths of the component status");

/// The name the device core uses for the same record.
typedef VelmoraIAPBluetoothComponentStatus VelmoraIAPBluetoothUpdate;

/// One entry of the accessory's Bluetooth component information that a
/// client hands the device (BluetoothComponentInformation): the same record.
struct VelmoraIAPBluetoothComponentInformation : VelmoraIAPBluetoothComponentStatus {};
static_assert(sizeof(VelmoraIAPBluetoothComponentInformation) == sizeof(VelmoraIAPBluetoothComponentStatus),
              "arrays of either record have the same layout");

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
