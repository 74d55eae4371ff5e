#ifndef DAX_IAP_OPEN_COMPLETION_H
#define DAX_IAP_OPEN_COMPLETION_H

#include <pthread.h>

#include "DaxTypes.h"

/// The waiter through which the outcome of an asynchronous open reaches the
/// object that asked for it. A member of its opener; the device core knows
/// it only through SetResult and takes no reference. m_mutex guards
/// m_result; 1 means the open is still pending.
class DaxIAPOpenCompletion {
 public:
  DaxIAPOpenCompletion();
  /// As Delete.
  virtual ~DaxIAPOpenCompletion();
  /// Stores result and wakes one waiter; always 0. Needs a created object.
  /// 1 puts a completed object back to pending.
  virtual VelmoraError SetResult(VelmoraError result);

  DaxIAPOpenCompletion(const DaxIAPOpenCompletion&) = delete;
  DaxIAPOpenCompletion& operator=(const DaxIAPOpenCompletion&) = delete;

  /// Creates the mutex and the monotonic condition, result pending: 0; 13
  /// when already created; 12 when one fails (Delete cleans up).
  VelmoraError Create();
  /// Destroys what was created; result back to pending. Always 0. Must not
  /// run while a thread waits.
  VelmoraError Delete();
  /// Waits, without a time limit, until the result is not 1 and returns it;
  /// the result stays for later calls.
  VelmoraError WaitToComplete();

 private:
  pthread_mutex_t m_mutex;
  int32_t m_mutex_status;
  pthread_cond_t m_cond;
  int32_t m_cond_status;
  VelmoraError m_result;
};

#endif  // DAX_IAP_OPEN_COMPLETION_H
