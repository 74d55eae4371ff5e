/*
 * Replaces the program's global allocation operators and routes them all to malloc and free, so
 * either form of delete can free what either form of new returned. The nothrow forms pass through
 * CountOne, which consults the window that StartCounting opened.
 */
#include "allocation_counter.h"

#include <stdlib.h>

#include <new>

namespace dax_iap_test {
namespace {

// Thread-local, so allocations on other threads neither shift the index nor fail.
thread_local bool t_counting = false;
thread_local uint64_t t_count = 0;
thread_local uint64_t t_fail_at = 0;
thread_local uint64_t t_fail_every = 0;
thread_local uint64_t t_failed = 0;

// True when this allocation is to fail.
bool CountOne() {
  if (!t_counting) return false;
  ++t_count;
  // With fail_at 2 and fail_every 5, allocations 2, 5 and 10 fail; a zero fail_at never matches
  // because counting starts at 1.
  bool fail = t_count == t_fail_at || (t_fail_every && t_count % t_fail_every == 0);
  if (fail) ++t_failed;
  return fail;
}

void* Allocate(size_t size, bool may_fail) {
  if (may_fail && CountOne()) return nullptr;
  // malloc(0) may return null, which would look like a failure.
  return malloc(size ? size : 1);
}

// The throwing forms are the test code's own (the plug-in uses only the
// non-throwing ones): never counted, never failed.
void* AllocateOrThrow(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void StartCounting(uint64_t fail_at, uint64_t fail_every) {
  t_count = 0;
  t_failed = 0;
  t_fail_at = fail_at;
  t_fail_every = fail_every;
  t_counting = true;
}

uint64_t StopCounting() {
  // The counters survive closing and are reset by the next StartCounting.
  t_counting = false;
  return t_count;
}

uint64_t CountedSoFar() { return t_count; }
uint64_t FailedSoFar() { return t_failed; }

}  // namespace dax_iap_test

void* operator new(size_t size) { return dax_iap_test::AllocateOrThrow(size); }
void* operator new[](size_t size) { return dax_iap_test::AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return dax_iap_test::Allocate(size, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return dax_iap_test::Allocate(size, true); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
