/*
 * These definitions take the place of the C library's functions for calls bound to this program,
 * and each finds the real one through dlsym with RTLD_NEXT. The window is thread-local, so
 * creations on other threads are forwarded and not counted.
 */
#include "primitive_failures.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

namespace dax_iap_test {
namespace {

thread_local bool t_open = false;
thread_local uint64_t t_count = 0;
thread_local uint64_t t_fail_at = 0;

bool FailThisOne() {
  if (!t_open) return false;
  // The count rises before the comparison, so the first creation is 1 and a t_fail_at of 0 matches
  // nothing. With t_fail_at 2, creation 1 is forwarded, creation 2 gets EAGAIN and creation 3 is
  // forwarded again.
  return ++t_count == t_fail_at;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void StartPrimitiveWindow(uint64_t fail_at) {
  t_count = 0;
  t_fail_at = fail_at;
  t_open = true;
}

uint64_t StopPrimitiveWindow() {
  t_open = false;
  return t_count;
}

}  // namespace dax_iap_test

extern "C" {

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
  typedef int (*Real)(pthread_mutex_t*, const pthread_mutexattr_t*);
  static Real real = dax_iap_test::Next<Real>("pthread_mutex_init");
  if (dax_iap_test::FailThisOne()) return EAGAIN;
  return real(mutex, attr);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  typedef int (*Real)(pthread_cond_t*, const pthread_condattr_t*);
  static Real real = dax_iap_test::Next<Real>("pthread_cond_init");
  if (dax_iap_test::FailThisOne()) return EAGAIN;
  return real(cond, attr);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  typedef int (*Real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Real real = dax_iap_test::Next<Real>("pthread_create");
  if (dax_iap_test::FailThisOne()) return EAGAIN;
  return real(thread, attr, start, arg);
}

}  // extern "C"
