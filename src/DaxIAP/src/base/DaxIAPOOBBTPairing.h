#ifndef DAX_IAP_O_O_B_B_T_PAIRING_H
#define DAX_IAP_O_O_B_B_T_PAIRING_H

#include <stddef.h>

#include "DaxArray.h"
#include "DaxIAPCallbackInterface.h"

/// Public part of the out-of-band link-key information (message 0x00B2).
struct VelmoraIAPOOBBTPairingLinkKeyInformationView {
  uint64_t Parameter0Length;
  const uint8_t* Parameter0;
  uint64_t Parameter1Length;
  const uint8_t* Parameter1;
};
static_assert(offsetof(VelmoraIAPOOBBTPairingLinkKeyInformationView, Parameter1Length) == 16,
              "field order of the link-key information");

/// The owned link-key information.
class VelmoraIAPOOBBTPairingLinkKeyInformation : public VelmoraIAPOOBBTPairingLinkKeyInformationView {
 public:
  VelmoraIAPOOBBTPairingLinkKeyInformation();
  /// Both lengths 0, both pointers null; the buffers stay.
  void Clear();
  /// Copies both byte strings: 0, or 12 at the first that cannot be copied;
  /// it and every string not yet copied then read as length 0 and null.
  VelmoraError Store(uint64_t length0, const uint8_t* bytes0, uint64_t length1, const uint8_t* bytes1);
  /// Takes over both arrays as the pairing data's StoreParsed does. Always 0.
  VelmoraError StoreParsed(DaxArray<uint8_t>& parsed0, DaxArray<uint8_t>& parsed1);

 private:
  DaxArray<uint8_t> m_parameter0;
  DaxArray<uint8_t> m_parameter1;
};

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
