#ifndef DAX_IAP_TEST_ALLOCATION_COUNTER_H
#define DAX_IAP_TEST_ALLOCATION_COUNTER_H

// The test program's own allocation operators: they count the non-throwing
// allocations (the only ones the plug-in and the engine's containers make)
// on the thread that opened a window and can make the Nth of them fail, so
// that every out-of-memory path of the plug-in's code is reached without a
// hook in the plug-in. The test code's own throwing allocations are neither
// counted nor failed.

#include <stdint.h>

namespace dax_iap_test {

/// Opens a counting window on this thread. fail_at: 1-based index of the
/// allocation in the window that fails (0: none fails). fail_every: when not
/// 0, every allocation whose index is a multiple of it fails as well.
void StartCounting(uint64_t fail_at = 0, uint64_t fail_every = 0);
/// Closes the window; returns the number of allocations attempted in it.
uint64_t StopCounting();
/// Allocations attempted so far in the open window.
uint64_t CountedSoFar();
/// Number of allocations that were made to fail in the window.
uint64_t FailedSoFar();

/// RAII window.
class CountingWindow {
 public:
  explicit CountingWindow(uint64_t fail_at = 0, uint64_t fail_every = 0) { StartCounting(fail_at, fail_every); }
  ~CountingWindow() { StopCounting(); }
  uint64_t Count() const { return CountedSoFar(); }
  uint64_t Failed() const { return FailedSoFar(); }
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_ALLOCATION_COUNTER_H
