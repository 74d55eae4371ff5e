#ifndef IDAX_IAP_EXECUTOR_H
#define IDAX_IAP_EXECUTOR_H

#include "DaxIAPCallable.h"

/// Runs feature calls: in place, or queued on the device's callback thread.
class IDaxIAPExecutor {
 public:
  virtual ~IDaxIAPExecutor() {}
  /// Runs or queues *call (a null pointer is an empty call, result 0) under
  /// name ("Interface::Method", kept for logging). With wait clear the
  /// result is 0 once the call is accepted, or the executor's own error;
  /// with wait set it comes after the call ran and is the call's result.
  /// The caller's object is never taken: a queued executor keeps a clone.
  virtual VelmoraError Execute(const char* name, DaxIAPCallable** call, uint8_t wait) = 0;
};

#endif  // IDAX_IAP_EXECUTOR_H
