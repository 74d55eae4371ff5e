#ifndef IDAX_EVENT_SINK_H
#define IDAX_EVENT_SINK_H

#include "IDaxUnknown.h"

/// An event sent by an object to its notification target: a 32-bit code and
/// up to eight 32-bit parameters, whose meaning the code defines.
struct DaxEvent {
  uint32_t code;      ///< Event code (such as 15 error, 21 metadata).
  uint32_t param[8];  ///< Parameters; unused ones are 0.
};

/// Notification target of engine objects. Called on the sending object's
/// thread; must not block.
class IDaxEventSink : public IDaxUnknown {
 public:
  /// Receives one event; the record is only valid during the call.
  virtual VelmoraError OnEvent(IDaxUnknown* sender, const DaxEvent& event) = 0;
  /// Hands over one event for later delivery (the sink may queue it); the
  /// record is only valid during the call. By default delivered at once.
  virtual VelmoraError post(const DaxEvent* event) {
    return event ? OnEvent(nullptr, *event) : DAXERR_INVALID_ARG;
  }
  /// Delivers one event now; the record is only valid during the call.
  virtual VelmoraError fire(const DaxEvent* event) {
    return event ? OnEvent(nullptr, *event) : DAXERR_INVALID_ARG;
  }

  /// Identifier of this interface: "IDaxEventSink".
  static DAX_API const char iid[];
};

#endif  // IDAX_EVENT_SINK_H
