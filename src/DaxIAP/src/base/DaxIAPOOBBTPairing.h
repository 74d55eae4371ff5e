#ifndef DAX_IAP_O_O_B_B_T_PAIRING_H
#define DAX_IAP_O_O_B_B_T_PAIRING_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPOOBBTPairingLinkKeyInformation;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPOOBBTPairing>.
class IDaxIAPOOBBTPairing {
 public:
  virtual ~IDaxIAPOOBBTPairing() {}
  /// Out-of-band pairing starts (1) or stops (0).
  virtual VelmoraError OnOOBBTPairingActivity(int32_t activity) = 0;
  /// The link key information.
  virtual VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) = 0;
};

/// Dispatcher of IDaxIAPOOBBTPairing, holder name "IAPOOBBTPairing".
template <>
class CallbackHolder<IDaxIAPOOBBTPairing> final : public DaxIAPCallbackHolderBase<IDaxIAPOOBBTPairing> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, true) {}
  VelmoraError OnOOBBTPairingActivity(int32_t activity) override {
    return DispatchOnActivity(activity, DAX_IAP_RULE_ON_CHANGE, "IDaxIAPOOBBTPairing::OnOOBBTPairingActivity", 0, &IDaxIAPOOBBTPairing::OnOOBBTPairingActivity, activity);
  }
  VelmoraError OnOOBBTPairingLinkKeyInformation(const DaxSharedRef<VelmoraIAPOOBBTPairingLinkKeyInformation>& info) override {
    return DispatchOnActivity(DAX_IAP_ACTIVITY_INFORMATION, DAX_IAP_RULE_ALWAYS_KEEP_MARK, "IDaxIAPOOBBTPairing::OnOOBBTPairingLinkKeyInformation", 0, &IDaxIAPOOBBTPairing::OnOOBBTPairingLinkKeyInformation, info);
  }
};

#endif  // DAX_IAP_O_O_B_B_T_PAIRING_H
