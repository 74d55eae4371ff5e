#ifndef DAX_RANDOM_H
#define DAX_RANDOM_H

#include "DaxTypes.h"

/// Pseudo-random numbers for identifiers and back-off times; not for
/// secrets. Thread-safe.
class DAX_API DaxRandom {
 public:
  /// The next 32-bit pseudo-random number.
  static uint32_t next();
  /// Restarts the sequence from value, so that a test program can make the
  /// numbers drawn after it repeatable (the same seed, the same sequence).
  static void seed(uint64_t value);
};

#endif  // DAX_RANDOM_H
