#ifndef DAX_IAP_WI_FI_INFO_SHARING_H
#define DAX_IAP_WI_FI_INFO_SHARING_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPWiFiInformation;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPWiFiInfoSharing>.
class IDaxIAPWiFiInfoSharing {
 public:
  virtual ~IDaxIAPWiFiInfoSharing() {}
  /// The device's Wi-Fi information.
  virtual VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) = 0;
  /// The device asks for the accessory's Wi-Fi configuration.
  virtual VelmoraError OnRequestAccessoryWiFiConfig() = 0;
};

/// Dispatcher of IDaxIAPWiFiInfoSharing, holder name "IAPWiFiInfoSharing".
template <>
class CallbackHolder<IDaxIAPWiFiInfoSharing> final : public DaxIAPCallbackHolderBase<IDaxIAPWiFiInfoSharing> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnWifiInformation(const DaxSharedRef<VelmoraIAPWiFiInformation>& info) override {
    return Dispatch("IDaxIAPWiFiInfoSharing::OnWifiInformation", 0, &IDaxIAPWiFiInfoSharing::OnWifiInformation, info);
  }
  VelmoraError OnRequestAccessoryWiFiConfig() override {
    return Dispatch("IDaxIAPWiFiInfoSharing::OnRequestAccessoryWiFiConfig", 0, &IDaxIAPWiFiInfoSharing::OnRequestAccessoryWiFiConfig);
  }
};

#endif  // DAX_IAP_WI_FI_INFO_SHARING_H
