#ifndef WMA_RESULT_H
#define WMA_RESULT_H

#include <stdint.h>

// Result codes of every decoder routine, front end and core alike: signed
// 32-bit, negative = failure, 0 and small positive values = success or an
// informational status the caller treats as success.
enum WmaResult : int32_t {
  WMA_OK = 0,
  // No further frame starts in the current packet.
  WMA_S_NO_MORE_FRAMES = 4,
  // The bit reader met a packet sequence break; cached bits were dropped.
  WMA_S_DISCONTINUITY = 6,
  WMA_E_INVALIDARG = static_cast<int32_t>(0x80070057u),
  WMA_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu),
  WMA_E_FAIL = static_cast<int32_t>(0x80004005u),
  WMA_E_UNSUPPORTED = static_cast<int32_t>(0x80040000u),
  WMA_E_CORRUPT = static_cast<int32_t>(0x80040002u),
  // Resumable shortage: nothing was consumed; repeat after the next packet.
  WMA_E_NEED_INPUT = static_cast<int32_t>(0x80040004u),
  // The status word does not allow the operation now.
  WMA_E_OUT_OF_ORDER = static_cast<int32_t>(0x8004000Au),
};

inline bool wma_failed(int32_t result) { return result < 0; }

#endif  // WMA_RESULT_H
