#ifndef DAX_IAP_COMMUNICATIONS_H
#define DAX_IAP_COMMUNICATIONS_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPCallStateUpdate;
class VelmoraIAPCommunicationsUpdate;
class VelmoraIAPListUpdate;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPCommunications>.
class IDaxIAPCommunications {
 public:
  virtual ~IDaxIAPCommunications() {}
  /// A call state update.
  virtual VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) = 0;
  /// A communications update.
  virtual VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) = 0;
  /// A recents or favorites list update.
  virtual VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) = 0;
};

/// Dispatcher of IDaxIAPCommunications, holder name "IAPCommunications".
template <>
class CallbackHolder<IDaxIAPCommunications> final : public DaxIAPCallbackHolderBase<IDaxIAPCommunications> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnCallStateUpdate(const DaxSharedRef<VelmoraIAPCallStateUpdate>& update) override {
    return Dispatch("IDaxIAPCommunications::OnCallStateUpdate", 0, &IDaxIAPCommunications::OnCallStateUpdate, update);
  }
  VelmoraError OnCommunicationsUpdate(const DaxSharedRef<VelmoraIAPCommunicationsUpdate>& update) override {
    return Dispatch("IDaxIAPCommunications::OnCommunicationsUpdate", 0, &IDaxIAPCommunications::OnCommunicationsUpdate, update);
  }
  VelmoraError OnListUpdate(const DaxSharedRef<VelmoraIAPListUpdate>& update) override {
    return Dispatch("IDaxIAPCommunications::OnListUpdate", 0, &IDaxIAPCommunications::OnListUpdate, update);
  }
};

#endif  // DAX_IAP_COMMUNICATIONS_H
