#ifndef DAX_IAP_ROUTE_GUIDANCE_H
#define DAX_IAP_ROUTE_GUIDANCE_H

#include "DaxIAPCallbackInterface.h"

class VelmoraIAPRouteGuidanceUpdate;
class VelmoraIAPRouteGuidanceManeuverInformation;
class VelmoraIAPLaneGuidanceInformation;

/// Feature callback interface a client implements; called on the
/// device's callback thread through CallbackHolder<IDaxIAPRouteGuidance>.
class IDaxIAPRouteGuidance {
 public:
  virtual ~IDaxIAPRouteGuidance() {}
  /// A route guidance update.
  virtual VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) = 0;
  /// A maneuver update.
  virtual VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) = 0;
  /// Lane guidance information.
  virtual VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) = 0;
};

/// Dispatcher of IDaxIAPRouteGuidance, holder name "IAPRouteGuidance".
template <>
class CallbackHolder<IDaxIAPRouteGuidance> final : public DaxIAPCallbackHolderBase<IDaxIAPRouteGuidance> {
 public:
  CallbackHolder(const char* name, const void* owner, const DaxLogEx::Logger& logger)
      : DaxIAPCallbackHolderBase(name, owner, logger, false) {}
  VelmoraError OnRouteGuidanceUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceUpdate>& update) override {
    return Dispatch("IDaxIAPRouteGuidance::OnRouteGuidanceUpdate", 0, &IDaxIAPRouteGuidance::OnRouteGuidanceUpdate, update);
  }
  VelmoraError OnRouteGuidanceManeuverUpdate(const DaxSharedRef<VelmoraIAPRouteGuidanceManeuverInformation>& maneuver) override {
    return Dispatch("IDaxIAPRouteGuidance::OnRouteGuidanceManeuverUpdate", 0, &IDaxIAPRouteGuidance::OnRouteGuidanceManeuverUpdate, maneuver);
  }
  VelmoraError OnLaneGuidanceInfoUpdate(const DaxSharedRef<VelmoraIAPLaneGuidanceInformation>& lanes) override {
    return Dispatch("IDaxIAPRouteGuidance::OnLaneGuidanceInfoUpdate", 0, &IDaxIAPRouteGuidance::OnLaneGuidanceInfoUpdate, lanes);
  }
};

#endif  // DAX_IAP_ROUTE_GUIDANCE_H
