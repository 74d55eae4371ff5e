#ifndef DAX_THREAD_H
#define DAX_THREAD_H

#include "DaxTypes.h"

/// A joinable thread owned by the object that starts it. The owner calls
/// wait_thread before it destroys the DaxThread; the destructor joins a
/// thread that is still running so that no thread outlives its object.
class DAX_API DaxThread {
 public:
  /// Entry point of a thread; its result is kept for wait_thread.
  typedef int32_t (*Entry)(void* argument);

  /// A thread object that runs nothing yet.
  DaxThread();
  /// Joins a thread still running.
  ~DaxThread();
  DaxThread(const DaxThread&) = delete;
  DaxThread& operator=(const DaxThread&) = delete;

  /// Starts entry(argument) on a new thread named name (cut to 15 bytes)
  /// with priority (0 normal; higher values ask for real-time round-robin
  /// scheduling where allowed, and fall back to normal scheduling): 0 when
  /// the thread runs, 13 when this object already runs one, 12 when it
  /// cannot be created.
  VelmoraError init(Entry entry, void* argument, const char* name, int32_t priority);
  /// Waits for the thread to end and returns its result (0 when none runs).
  int32_t wait_thread();
  /// True between init and wait_thread.
  bool running() const { return m_started; }

 private:
  unsigned long m_thread;
  bool m_started;
};

#endif  // DAX_THREAD_H
