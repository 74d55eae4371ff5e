#ifndef DAX_IAP_VOICE_OVER_H
#define DAX_IAP_VOICE_OVER_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPVoiceOverUpdate;
class VelmoraIAPVoiceOverCursorUpdate;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPVoiceOver>.
class IDaxIAPVoiceOver {
 public:
  virtual ~IDaxIAPVoiceOver() {}
  /// A VoiceOver update.
  virtual VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) = 0;
  /// A VoiceOver cursor update.
  virtual VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) = 0;
};

/// Dispatcher of IDaxIAPVoiceOver, holder name "IAPVoiceOver".
template <>
class CallbackHolder<IDaxIAPVoiceOver> final : public DaxIAPCallbackHolderBase<IDaxIAPVoiceOver> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnVoiceOverUpdate(const DaxSharedRef<VelmoraIAPVoiceOverUpdate>& update) override {
    return Dispatch("IDaxIAPVoiceOver::OnVoiceOverUpdate", 0, &IDaxIAPVoiceOver::OnVoiceOverUpdate, update);
  }
  VelmoraError OnVoiceOverCursorUpdate(const DaxSharedRef<VelmoraIAPVoiceOverCursorUpdate>& update) override {
    return Dispatch("IDaxIAPVoiceOver::OnVoiceOverCursorUpdate", 0, &IDaxIAPVoiceOver::OnVoiceOverCursorUpdate, update);
  }
};

#endif  // DAX_IAP_VOICE_OVER_H
