#ifndef VELMORA_IAP_PUBLIC_H
#define VELMORA_IAP_PUBLIC_H

// The SDK's public header as the plug-in reads it: inside the namespace
// VelmoraIAPPublic, beside the plug-in's own records of the same names. The
// public records are the public parts of the plug-in's records, field for
// field; the checks below hold the two together, and To/FromPublic convert
// pointers between them.

#include <stddef.h>

#include "DaxIAP1.h"
#include "DaxIAPAppDiscovery.h"
#include "DaxIAPBluetoothUpdates.h"
#include "DaxIAPCommunications.h"
#include "DaxIAPDestinationInfo.h"
#include "DaxIAPIdentificationResult.h"
#include "DaxIAPMediaLibraryAccess.h"
#include "DaxIAPPowerUpdates.h"
#include "DaxIAPRouteGuidance.h"
#include "DaxIAPVehicleStatus.h"
#include "DaxIAPWiFiInfoSharing.h"

#define VELMORA_IAP_SDK_NAMESPACE VelmoraIAPPublic
#define VELMORA_IAP_TYPE(name) ::VelmoraIAPPublic::name
#include "VelmoraIAPSDK.h"
#undef VELMORA_IAP_SDK_NAMESPACE

namespace pub = VelmoraIAPPublic;

// X(public record, the plug-in's record of the same layout): first the
// records device operations take, then those callbacks get.
#define VELMORA_IAP_PUBLIC_RECORDS(X) \
  X(VelmoraIAPPowerUpdateAttributes, VelmoraIAPPowerUpdateAttributes) \
  X(VelmoraIAPPowerSourceUpdate, VelmoraIAPPowerSourceUpdate) \
  X(VelmoraIAPCommunicationsUpdateAttributes, VelmoraIAPCommunicationsUpdateAttributes) \
  X(VelmoraIAPListUpdateRequest, VelmoraIAPListUpdateRequest) \
  X(VelmoraIAPVehicleStatusRecord, VelmoraIAPVehicleStatusRecord) \
  X(VelmoraIAPBluetoothComponentInformation, VelmoraIAPBluetoothComponentInformation) \
  X(VelmoraIAPAccessoryWiFiConfiguration, VelmoraIAPAccessoryWiFiConfiguration) \
  X(VelmoraIAPAppDiscoveryRequest, VelmoraIAPAppDiscoveryRequest) \
  X(VelmoraIAPAppIconRequest, VelmoraIAPAppIconRequest) \
  X(VelmoraIAPPowerUpdateData, VelmoraIAPPowerUpdate) \
  X(VelmoraIAPCallStateUpdate, VelmoraIAPCallStateUpdateView) \
  X(VelmoraIAPCommunicationsUpdate, VelmoraIAPCommunicationsUpdateView) \
  X(VelmoraIAPListUpdate, VelmoraIAPListUpdateView) \
  X(VelmoraIAPVehicleStatusData, VelmoraIAPVehicleStatus) \
  X(VelmoraIAPBluetoothUpdateData, VelmoraIAPBluetoothComponentStatus) \
  X(VelmoraIAPMediaLibraryInformation, VelmoraIAPMediaLibraryInformationView) \
  X(VelmoraIAPMediaItem, VelmoraIAPMediaItemView) \
  X(MediaLibraryUpdateInfo, MediaLibraryUpdateView) \
  X(VelmoraIAPCollectionListingRequest, VelmoraIAPCollectionListingRequest) \
  X(VelmoraIAPDestinationInformation, VelmoraIAPDestinationInformationView) \
  X(VelmoraIAPWiFiInformation, VelmoraIAPWiFiInformationView) \
  X(VelmoraIAPRouteGuidanceUpdate, VelmoraIAPRouteGuidanceUpdateView) \
  X(VelmoraIAPRouteGuidanceManeuverInformation, VelmoraIAPRouteGuidanceManeuverInformationView) \
  X(VelmoraIAPLaneGuidanceInformation, VelmoraIAPLaneGuidanceInformationView) \
  X(VelmoraIAPAppDiscoveryUpdate, VelmoraIAPAppDiscoveryUpdateView) \
  X(VelmoraIAPAppDiscoveryAppIcon, VelmoraIAPAppDiscoveryAppIconView) \
  X(VelmoraIAPIAP2Rejection, VelmoraIAPIdentificationRejection) \
  X(VelmoraIAPIAP1Rejection, VelmoraIAPIAP1Rejection)

/// Pointer conversions between a public record and the plug-in's; a
/// value that is no record passes unchanged.
template <class T>
inline T ToDevice(T value) {
  return value;
}
#define VELMORA_IAP_PUBLIC_CONVERT(public_name, device_name)                                      \
  static_assert(sizeof(pub::public_name) == sizeof(::device_name) &&                                     \
                    alignof(pub::public_name) == alignof(::device_name),                                 \
                "the public " #public_name " has the layout of the plug-in's");                          \
  inline const ::device_name* ToDevice(const pub::public_name* record) {                                 \
    return reinterpret_cast<const ::device_name*>(record);                                               \
  }                                                                                                      \
  inline const pub::public_name* ToPublic(const ::device_name* record) {                                 \
    return reinterpret_cast<const pub::public_name*>(record);                                            \
  }
VELMORA_IAP_PUBLIC_RECORDS(VELMORA_IAP_PUBLIC_CONVERT)
#undef VELMORA_IAP_PUBLIC_CONVERT

#endif  // VELMORA_IAP_PUBLIC_H
