#ifndef DAX_IAP_IDENTIFICATION_RESULT_H
#define DAX_IAP_IDENTIFICATION_RESULT_H

#include <stddef.h>
#include <stdint.h>

#include "DaxTypes.h"

/// What the iAP1 stack reports of a refused identification (its own record).
struct VelmoraIAPIAP1Rejection;

/// What the Apple device refused of an iAP2 IdentificationInformation: one
/// flag or count per parameter it named. A rejection without parameters
/// (a general one) leaves every field false and zero. The id lists are the
/// engine's and valid during the call only (host order).
struct VelmoraIAPIdentificationRejection {
  uint8_t Name;
  uint8_t ModelIdentifier;
  uint8_t Manufacturer;
  uint8_t SerialNumber;
  uint8_t FirmwareVersion;
  uint8_t HardwareVersion;
  uint8_t MessagesSentByAccessory;
  size_t MessagesSentByAccessoryCount;
  const uint16_t* MessagesSentByAccessoryIds;
  uint8_t MessagesReceivedFromDevice;
  size_t MessagesReceivedFromDeviceCount;
  const uint16_t* MessagesReceivedFromDeviceIds;
  uint8_t PowerProvidingCapability;
  uint8_t MaximumCurrentDrawnFromDevice;
  uint8_t SupportedExternalAccessoryProtocol;
  uint8_t AppMatchTeamID;
  uint8_t CurrentLanguage;
  uint8_t SupportedLanguage;
  uint8_t SerialTransportComponent;
  uint8_t USBDeviceTransportComponent;
  uint8_t USBHostTransportComponent;
  uint8_t BluetoothTransportComponent;
  size_t iAP2HIDComponentCount;
  uint8_t VehicleInformationComponent;
  uint8_t VehicleStatusComponent;
  uint8_t LocationInformationComponent;
  size_t USBHostHIDComponentCount;
  size_t WirelessCarPlayTransportComponentCount;
  uint8_t BluetoothHIDComponent;
  size_t RouteGuidanceDisplayComponentCount;
  uint8_t ProductPlanUUID;
};

/// The identification-result client: told when the Apple device refuses
/// the accessory's identification, on the protocol stack's thread. What it
/// answers steers the stack: for iAP2, 0 retries with the (repaired)
/// configuration, 40 repeats the same identification, 149 asks for the
/// stack's own repair, anything else gives the identification up.
class IDaxIAPIdentificationResult {
 public:
  virtual ~IDaxIAPIdentificationResult() {}
  /// An iAP1 identification was refused.
  virtual VelmoraError OnIAP1Rejected(const VelmoraIAPIAP1Rejection* rejection) = 0;
  /// An iAP2 identification was refused.
  virtual VelmoraError OnIAP2Rejected(const VelmoraIAPIdentificationRejection* rejection) = 0;
};

#endif  // DAX_IAP_IDENTIFICATION_RESULT_H
