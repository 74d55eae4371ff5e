#ifndef DAX_IAP_APP_DISCOVERY_H
#define DAX_IAP_APP_DISCOVERY_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPAppDiscoveryUpdate;
class VelmoraIAPAppDiscoveryAppIcon;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPAppDiscovery>.
class IDaxIAPAppDiscovery {
 public:
  virtual ~IDaxIAPAppDiscovery() {}
  /// An app discovery update.
  virtual VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) = 0;
  /// An app icon, with its transferred bytes when one was announced.
  virtual VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) = 0;
};

/// Dispatcher of IDaxIAPAppDiscovery, holder name "IAPAppDiscovery".
template <>
class CallbackHolder<IDaxIAPAppDiscovery> final : public DaxIAPCallbackHolderBase<IDaxIAPAppDiscovery> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnAppDiscoveryUpdate(const DaxSharedRef<VelmoraIAPAppDiscoveryUpdate>& update) override {
    return Dispatch("IDaxIAPAppDiscovery::OnAppDiscoveryUpdate", 0, &IDaxIAPAppDiscovery::OnAppDiscoveryUpdate, update);
  }
  VelmoraError OnAppDiscoveryAppIcon(const DaxSharedRef<VelmoraIAPAppDiscoveryAppIcon>& icon) override {
    return Dispatch("IDaxIAPAppDiscovery::OnAppDiscoveryAppIcon", 0, &IDaxIAPAppDiscovery::OnAppDiscoveryAppIcon, icon);
  }
};

#endif  // DAX_IAP_APP_DISCOVERY_H
