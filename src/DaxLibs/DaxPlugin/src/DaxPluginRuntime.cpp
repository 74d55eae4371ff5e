// The runtime pieces a plug-in needs from the compiler's support library,
// built into every plug-in so that it does not depend on libstdc++: the
// allocation operators (never throwing: null on failure, on malloc and free),
// the handlers the compiler calls for a pure-virtual call, an exception
// specification violation and a terminate request, and the guards of
// function-local statics. All of them stay hidden in the plug-in (the export
// map keeps them local), so that loading a plug-in never replaces the engine's.

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace {

[[noreturn]] void WriteAndAbort(const char* message) {
  // write(2) only: nothing else is safe to use in a broken process.
  ssize_t ignored = write(2, message, strlen(message));
  (void)ignored;
  abort();
}

void* Allocate(size_t size) { return malloc(size ? size : 1); }

void* AllocateAligned(size_t size, size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size ? size : 1) == 0 ? p : nullptr;
}

pthread_mutex_t g_guard_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_guard_cond = PTHREAD_COND_INITIALIZER;

}  // namespace

// The tag of the non-throwing forms lives in libstdc++; the plug-in has its own.
const std::nothrow_t std::nothrow{};

// Plain and array forms return null instead of throwing: plug-ins have no
// exceptions and check every allocation.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(size_t size, std::align_val_t a) { return AllocateAligned(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return AllocateAligned(size, static_cast<size_t>(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }

extern "C" {

// Slot of a pure virtual function, reached only by a call during
// construction or destruction or through a dangling object.
void __cxa_pure_virtual() { WriteAndAbort("pure virtual method called\n"); }

// Slot of a deleted virtual function.
void __cxa_deleted_virtual() { WriteAndAbort("pure virtual method called\n"); }

// Called when a function violates its exception specification.
void __cxa_call_unexpected(void*) { WriteAndAbort("call unexpected\n"); }

// Guards of function-local statics with dynamic initialisation. Byte 0 of
// the guard tells "initialised" (read without the lock on the fast path),
// byte 1 "being initialised by some thread".
int __cxa_guard_acquire(uint64_t* guard) {
  unsigned char* g = reinterpret_cast<unsigned char*>(guard);
  if (__atomic_load_n(&g[0], __ATOMIC_ACQUIRE)) return 0;
  pthread_mutex_lock(&g_guard_mutex);
  while (g[1]) pthread_cond_wait(&g_guard_cond, &g_guard_mutex);
  int run = __atomic_load_n(&g[0], __ATOMIC_ACQUIRE) ? 0 : 1;
  if (run) g[1] = 1;
  pthread_mutex_unlock(&g_guard_mutex);
  return run;
}

void __cxa_guard_release(uint64_t* guard) {
  unsigned char* g = reinterpret_cast<unsigned char*>(guard);
  pthread_mutex_lock(&g_guard_mutex);
  g[1] = 0;
  __atomic_store_n(&g[0], 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&g_guard_cond);
  pthread_mutex_unlock(&g_guard_mutex);
}

void __cxa_guard_abort(uint64_t* guard) {
  unsigned char* g = reinterpret_cast<unsigned char*>(guard);
  pthread_mutex_lock(&g_guard_mutex);
  g[1] = 0;
  pthread_cond_broadcast(&g_guard_cond);
  pthread_mutex_unlock(&g_guard_mutex);
}

}  // extern "C"

namespace std {

// Nothing in a plug-in throws, so nothing should ever ask to terminate; if
// something does, say so and stop.
void terminate() noexcept { WriteAndAbort("std::terminate() called\n"); }

}  // namespace std
