#ifndef DAX_IAP_DESTINATION_INFO_H
#define DAX_IAP_DESTINATION_INFO_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPDestinationInformation;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPDestinationInfo>.
class IDaxIAPDestinationInfo {
 public:
  virtual ~IDaxIAPDestinationInfo() {}
  /// Destination information.
  virtual VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) = 0;
};

/// Dispatcher of IDaxIAPDestinationInfo, holder name "IAPDestinationInfo".
template <>
class CallbackHolder<IDaxIAPDestinationInfo> final : public DaxIAPCallbackHolderBase<IDaxIAPDestinationInfo> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnDestinationInformation(const DaxSharedRef<VelmoraIAPDestinationInformation>& info) override {
    return Dispatch("IDaxIAPDestinationInfo::OnDestinationInformation", 0, &IDaxIAPDestinationInfo::OnDestinationInformation, info);
  }
};

#endif  // DAX_IAP_DESTINATION_INFO_H
