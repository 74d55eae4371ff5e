#ifndef DAX_IAP_ASSISTIVE_TOUCH_H
#define DAX_IAP_ASSISTIVE_TOUCH_H

#include "DaxIAPCallbackInterface.h"


/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPAssistiveTouch>.
class IDaxIAPAssistiveTouch {
 public:
  virtual ~IDaxIAPAssistiveTouch() {}
  /// The assistive-touch state (0 or 1).
  virtual VelmoraError OnAssistiveTouchInformation(uint8_t enabled) = 0;
};

/// Dispatcher of IDaxIAPAssistiveTouch, holder name "IAPAssistiveTouch".
template <>
class CallbackHolder<IDaxIAPAssistiveTouch> final : public DaxIAPCallbackHolderBase<IDaxIAPAssistiveTouch> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnAssistiveTouchInformation(uint8_t enabled) override {
    return Dispatch("IDaxIAPAssistiveTouch::OnAssistiveTouchInformation", 0, &IDaxIAPAssistiveTouch::OnAssistiveTouchInformation, enabled);
  }
};

#endif  // DAX_IAP_ASSISTIVE_TOUCH_H
