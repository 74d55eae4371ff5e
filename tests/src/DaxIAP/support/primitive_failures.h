#ifndef DAX_IAP_TEST_PRIMITIVE_FAILURES_H
#define DAX_IAP_TEST_PRIMITIVE_FAILURES_H

// Failure injection for the POSIX primitives the plug-in makes: this test
// program's own pthread_mutex_init, pthread_cond_init and pthread_create
// count the calls made on the thread that opened a window and make the Nth
// fail (EAGAIN), forwarding every other call to the C library. Mutexes,
// conditions and threads are not made through operator new, so the
// allocation counter cannot reach these paths. Linked only into test
// programs that are not run under ThreadSanitizer (whose runtime owns
// these calls).

#include <stdint.h>

namespace dax_iap_test {

/// Opens a window on this thread; fail_at: 1-based index of the primitive
/// creation that fails (0: none).
void StartPrimitiveWindow(uint64_t fail_at);
/// Closes the window; returns the number of creations attempted in it.
uint64_t StopPrimitiveWindow();

/// RAII window.
class PrimitiveWindow {
 public:
  explicit PrimitiveWindow(uint64_t fail_at = 0) { StartPrimitiveWindow(fail_at); }
  ~PrimitiveWindow() { StopPrimitiveWindow(); }
};

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_PRIMITIVE_FAILURES_H
