/*
 * Runs one entry function on a pthread and hands its int32_t result to whoever joins. init passes
 * a heap-allocated Start to Trampoline, which frees it. wait_thread joins and makes the object
 * ready for another init; the destructor joins too, so it blocks until the entry returns.
 */
#include "DaxThread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <new>

namespace {

struct Start {
  DaxThread::Entry entry;
  void* argument;
  char name[16];
};

void* Trampoline(void* p) {
  // Copied and freed first, so a long-running entry does not hold the allocation.
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  if (start.name[0]) pthread_setname_np(pthread_self(), start.name);
  int32_t result = start.entry(start.argument);
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

}  // namespace

DaxThread::DaxThread() : m_thread(0), m_started(false) {}

DaxThread::~DaxThread() { wait_thread(); }

VelmoraError DaxThread::init(Entry entry, void* argument, const char* name, int32_t priority) {
  if (!entry) return DAXERR_INVALID_ARG;
  if (m_started) return DAXERR_NOT_AVAILABLE;
  Start* start = new (std::nothrow) Start{entry, argument, {0}};
  if (!start) return DAXERR_OUT_OF_MEMORY;
  // Copies at most 15 characters; the zeroed array keeps the terminator.
  if (name) strncpy(start->name, name, sizeof start->name - 1);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  // Starts as a failure so that a priority of zero or less goes straight to the plain create
  // below.
  int rc = EPERM;
  if (priority > 0) {
    // Real-time scheduling needs a privilege the process may not have; the
    // thread then runs with normal scheduling rather than not at all.
    sched_param param{};
    int max = sched_get_priority_max(SCHED_RR);
    param.sched_priority = priority > max ? max : priority;
    // Without explicit scheduling the thread would inherit its creator's policy and ignore the
    // settings that follow.
    if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
        pthread_attr_setschedpolicy(&attr, SCHED_RR) == 0 &&
        pthread_attr_setschedparam(&attr, &param) == 0) {
      rc = pthread_create(&thread, &attr, Trampoline, start);
    }
  }
  if (rc != 0) {
    // Fresh attributes drop the SCHED_RR settings before the retry.
    pthread_attr_destroy(&attr);
    pthread_attr_init(&attr);
    rc = pthread_create(&thread, &attr, Trampoline, start);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return DAXERR_OUT_OF_MEMORY;
  }
  m_thread = thread;
  m_started = true;
  return DAX_OK;
}

int32_t DaxThread::wait_thread() {
  if (!m_started) return 0;
  void* result = nullptr;
  pthread_join(static_cast<pthread_t>(m_thread), &result);
  m_started = false;
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(result));
}
