#ifndef DAX_IAP_E_A_P_ANNOUNCE_H
#define DAX_IAP_E_A_P_ANNOUNCE_H

#include <stddef.h>

#include "DaxIAPCallbackInterface.h"

/// One External Accessory session activity: a plain record, copied by value
/// by whoever keeps it.
struct VelmoraIAPEAPSessionActivity {
  uint32_t Activity;              ///< 0 initiated, 1 incoming data, 2 ended, 3 transaction check
  uint16_t SessionIdentifier;     ///< the device's EA protocol session identifier
  uint8_t ProtocolIndex;          ///< the accessory's EA protocol the session runs
  uint16_t TransactionIdentifier; ///< iAP1 transaction to acknowledge; 0 for iAP2 and registry records
};
static_assert(offsetof(VelmoraIAPEAPSessionActivity, SessionIdentifier) == 4 &&
                  offsetof(VelmoraIAPEAPSessionActivity, ProtocolIndex) == 6 &&
                  offsetof(VelmoraIAPEAPSessionActivity, TransactionIdentifier) == 8,
              "field order of the session activity record");

/// The name the device core uses for the same record.
typedef VelmoraIAPEAPSessionActivity EAPSessionActivity;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPEAPAnnounce>.
class IDaxIAPEAPAnnounce {
 public:
  virtual ~IDaxIAPEAPAnnounce() {}
  /// An External Accessory session activity; record is valid during the call.
  virtual VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* record, uint32_t value) = 0;
};

/// Dispatcher of IDaxIAPEAPAnnounce, holder name "IAPEAPAnnounce".
template <>
class CallbackHolder<IDaxIAPEAPAnnounce> final : public DaxIAPCallbackHolderBase<IDaxIAPEAPAnnounce> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnEAPSessionActivity(const VelmoraIAPEAPSessionActivity* record, uint32_t value) override {
    return Dispatch("IDaxIAPEAPAnnounce::OnEAPSessionActivity", 0, &IDaxIAPEAPAnnounce::OnEAPSessionActivity, record, value);
  }
};

#endif  // DAX_IAP_E_A_P_ANNOUNCE_H
