// CefBase: the reference-counting interface of every web-engine object, with
// IMPLEMENT_REFCOUNTING that gives a class an atomic count.
#ifndef CEF_INCLUDE_CEF_BASE_H_
#define CEF_INCLUDE_CEF_BASE_H_

#include <atomic>

#include "include/base/cef_basictypes.h"
#include "include/internal/cef_export.h"
#include "include/internal/cef_ptr.h"
#include "include/internal/cef_string.h"
#include "include/internal/cef_types.h"

// Base of all reference-counted objects. Derive virtually, so that a class
// with several CefBase interfaces has one count; implement the three
// operations with IMPLEMENT_REFCOUNTING. Any thread may call them.
class CefBase {
 public:
  // Adds a reference.
  virtual void AddRef() const = 0;
  // Drops a reference; the last one deletes the object and returns true.
  virtual bool Release() const = 0;
  // Whether exactly one reference is held.
  virtual bool HasOneRef() const = 0;

 protected:
  virtual ~CefBase() {}
};

// The atomic count behind IMPLEMENT_REFCOUNTING. It starts at 0: an object is
// owned by its first CefRefPtr.
class CefRefCount {
 public:
  CefRefCount() : count_(0) {}
  CefRefCount(const CefRefCount&) = delete;
  CefRefCount& operator=(const CefRefCount&) = delete;

  // Adds one.
  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // Takes one away; true when none is left.
  bool Release() const {
    // acq_rel: the deleting thread must see every write made under the
    // references dropped before.
    return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  // Whether the count is exactly one.
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

 private:
  mutable std::atomic<int> count_;
};

// Gives `ClassName` the three CefBase operations on a CefRefCount member; the
// last Release deletes the object.
#define IMPLEMENT_REFCOUNTING(ClassName)                               \
 public:                                                               \
  void AddRef() const override { ref_count_.AddRef(); }                \
  bool Release() const override {                                      \
    if (ref_count_.Release()) {                                        \
      delete static_cast<const ClassName*>(this);                      \
      return true;                                                     \
    }                                                                  \
    return false;                                                      \
  }                                                                    \
  bool HasOneRef() const override { return ref_count_.HasOneRef(); }   \
                                                                       \
 private:                                                              \
  CefRefCount ref_count_

#endif  // CEF_INCLUDE_CEF_BASE_H_
