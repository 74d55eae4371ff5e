#ifndef DAX_ATOMIC_H
#define DAX_ATOMIC_H

// Atomic operations on 32-bit words. They compile to the compiler's atomic
// built-ins, so a plug-in using them needs no runtime library. All of them are
// sequentially consistent.

#include <stdint.h>

/// Reads *p atomically.
inline int32_t DaxInterlockedRead(const volatile int32_t* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

/// Adds 1 to *p and returns the new value.
inline int32_t DaxInterlockedIncrement(volatile int32_t* p) {
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

/// Subtracts 1 from *p and returns the new value.
inline int32_t DaxInterlockedDecrement(volatile int32_t* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

/// Stores value in *p and returns the previous value.
inline int32_t DaxInterlockedExchange(volatile int32_t* p, int32_t value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}

/// Adds value to *p and returns the previous value.
inline int32_t DaxInterlockedExchangeAdd(volatile int32_t* p, int32_t value) {
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}

/// Stores exchange in *p when *p equals comparand; returns the value *p had
/// before, so the swap happened exactly when the result equals comparand.
inline int32_t DaxInterlockedCompareExchange(volatile int32_t* p, int32_t exchange,
                                             int32_t comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

#endif  // DAX_ATOMIC_H
