#ifndef DAX_IAP_WI_FI_INFO_SHARING_H
#define DAX_IAP_WI_FI_INFO_SHARING_H

#include <stddef.h>

#include "DaxIAPCallbackInterface.h"
#include "DaxString.h"

/// Public part of the device's Wi-Fi information (message 0x5701).
struct VelmoraIAPWiFiInformationView {
  uint32_t Parameter0;  ///< the received byte
  uint8_t Parameter2Present;
  const char* Parameter2;
  uint8_t Parameter3Present;
  const char* Parameter3;
};
static_assert(offsetof(VelmoraIAPWiFiInformationView, Parameter2Present) == 4 &&
                  offsetof(VelmoraIAPWiFiInformationView, Parameter2) == 8 &&
                  offsetof(VelmoraIAPWiFiInformationView, Parameter3) == 24,
              "field order and widths of the Wi-Fi information");

/// The owned Wi-Fi information record.
class VelmoraIAPWiFiInformation : public VelmoraIAPWiFiInformationView {
 public:
  /// Two empty texts, then Clear.
  VelmoraIAPWiFiInformation();
  /// Zeroes the public part and empties both texts.
  void Clear();
  /// Copies source; texts only when present (an absent one keeps the
  /// source's pointer). 0, or 12 when a text cannot be copied (it then reads
  /// as the empty text).
  VelmoraError Store(const VelmoraIAPWiFiInformationView& source);

 private:
  DaxString m_parameter2;
  DaxString m_parameter3;
};

/// The accessory's own Wi-Fi configuration, which a client hands
/// AccessoryWiFiConfigurationInformation when the device asks for it (a
/// null configText1 goes out as an empty parameter). Nothing is owned.
struct VelmoraIAPAccessoryWiFiConfiguration {
  const char* configText1;
  uint8_t hasConfigText2;
  const char* configText2;
  uint8_t hasConfigByte3;
  uint8_t configByte3;
  uint8_t hasConfigByte4;
  uint8_t configByte4;
};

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
