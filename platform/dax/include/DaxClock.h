#ifndef DAX_CLOCK_H
#define DAX_CLOCK_H

// The engine's clocks, each replaceable by a test: the real-time clock in
// whole seconds (time stamps of cached tracks) and the monotonic clock in
// milliseconds (periods and time-outs).

#include "DaxTypes.h"

/// Seconds of the real-time clock, or of the installed source.
DAX_API uint64_t DaxRealTimeSeconds();
/// Installs a source of DaxRealTimeSeconds (null: the real-time clock again).
DAX_API void DaxSetRealTimeSource(uint64_t (*seconds)());

/// Milliseconds of the monotonic clock, or of the installed source.
DAX_API uint64_t DaxMonotonicMs();
/// Installs a source of DaxMonotonicMs (null: CLOCK_MONOTONIC again).
DAX_API void DaxSetMonotonicSource(uint64_t (*ms)());
/// True while a test source of DaxMonotonicMs is installed. Waits for a
/// deadline on it then look at the source every few milliseconds of real
/// time, since nothing signals its moves.
DAX_API bool DaxMonotonicIsReplaced();

#endif  // DAX_CLOCK_H
