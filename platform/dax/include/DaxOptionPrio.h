#ifndef DAX_OPTION_PRIO_H
#define DAX_OPTION_PRIO_H

#include "DaxTypes.h"

/// Thread priorities configured for the engine's threads.
class DAX_API DaxOptionPrio {
 public:
  /// The priority for engine threads (0 normal), configured with set().
  static int32_t get();
  /// Changes the priority get() returns.
  static void set(int32_t priority);
};

#endif  // DAX_OPTION_PRIO_H
