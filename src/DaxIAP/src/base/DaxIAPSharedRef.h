#ifndef DAX_IAP_SHARED_REF_H
#define DAX_IAP_SHARED_REF_H

#include <new>

#include "DaxAtomic.h"
#include "DaxTypes.h"

// The counts order the last release after every other holder's use of the
// object through atomics alone, which valgrind's thread checker cannot see;
// where its header is at hand the releases tell it (no-ops at run time
// outside valgrind).
#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define DAX_REF_HAPPENS_BEFORE(p) ANNOTATE_HAPPENS_BEFORE(p)
#define DAX_REF_HAPPENS_AFTER(p) ANNOTATE_HAPPENS_AFTER(p)
#endif
#endif
#ifndef DAX_REF_HAPPENS_BEFORE
#define DAX_REF_HAPPENS_BEFORE(p) ((void)(p))
#define DAX_REF_HAPPENS_AFTER(p) ((void)(p))
#endif

/// Control block of the plug-in's shared references: a strong and a weak
/// count, both 1 when the block is made. The strong references together hold
/// one weak count, so the block outlives the object until the last weak
/// reference goes. Counts change only atomically; no lock is involved.
class DaxRefControl {
 public:
  DaxRefControl() : m_strong(1), m_weak(1) {}

  /// Destroys the managed object (the strong count reached 0).
  virtual void Dispose() = 0;
  /// Frees this block (the weak count reached 0).
  virtual void Destroy() = 0;

  /// One more strong reference; the caller already holds one.
  void AddStrong() { DaxInterlockedIncrement(&m_strong); }
  /// One strong reference less; the last disposes of the object and gives
  /// back the strong side's weak count.
  void ReleaseStrong() {
    DAX_REF_HAPPENS_BEFORE(&m_strong);
    if (DaxInterlockedDecrement(&m_strong) == 0) {
      DAX_REF_HAPPENS_AFTER(&m_strong);
      Dispose();
      ReleaseWeak();
    }
  }
  /// The weak-to-strong upgrade: raises the strong count unless it is 0
  /// (the object has vanished), retrying when another thread changed it.
  bool TryAddStrong() {
    for (;;) {
      int32_t count = DaxInterlockedRead(&m_strong);
      if (count == 0) return false;
      if (DaxInterlockedCompareExchange(&m_strong, count + 1, count) == count) return true;
    }
  }
  /// One more weak reference.
  void AddWeak() { DaxInterlockedIncrement(&m_weak); }
  /// One weak reference less; the last frees the block.
  void ReleaseWeak() {
    DAX_REF_HAPPENS_BEFORE(&m_weak);
    if (DaxInterlockedDecrement(&m_weak) == 0) {
      DAX_REF_HAPPENS_AFTER(&m_weak);
      Destroy();
    }
  }
  /// Current strong count (0: the object has vanished).
  int32_t StrongCount() const { return DaxInterlockedRead(&m_strong); }
  /// Current weak count.
  int32_t WeakCount() const { return DaxInterlockedRead(&m_weak); }

 protected:
  virtual ~DaxRefControl() {}

 private:
  volatile int32_t m_strong;
  volatile int32_t m_weak;
};

/// The control block of an object made with the plug-in's operator new.
template <class T>
class DaxRefControlFor final : public DaxRefControl {
 public:
  explicit DaxRefControlFor(T* object) : m_object(object) {}
  void Dispose() override {
    delete m_object;
    m_object = nullptr;
  }
  void Destroy() override { delete this; }

 private:
  T* m_object;
};

/// Strong reference {object, control block}. A null control block makes it a
/// plain pointer: used unchanged and never counted. Copies add a strong
/// count and cannot fail; the last strong reference destroys the object.
template <class T>
class DaxSharedRef {
 public:
  DaxSharedRef() : m_object(nullptr), m_control(nullptr) {}
  DaxSharedRef(const DaxSharedRef& other) : m_object(other.m_object), m_control(other.m_control) {
    if (m_control) m_control->AddStrong();
  }
  DaxSharedRef(DaxSharedRef&& other) noexcept : m_object(other.m_object), m_control(other.m_control) {
    other.m_object = nullptr;
    other.m_control = nullptr;
  }
  /// A reference to a base of T's object, sharing its control block.
  template <class U>
  DaxSharedRef(const DaxSharedRef<U>& other) : m_object(other.get()), m_control(other.control()) {
    if (m_control) m_control->AddStrong();
  }
  ~DaxSharedRef() { reset(); }
  DaxSharedRef& operator=(const DaxSharedRef& other) {
    if (other.m_control) other.m_control->AddStrong();
    reset();
    m_object = other.m_object;
    m_control = other.m_control;
    return *this;
  }
  DaxSharedRef& operator=(DaxSharedRef&& other) noexcept {
    if (this != &other) {
      reset();
      m_object = other.m_object;
      m_control = other.m_control;
      other.m_object = nullptr;
      other.m_control = nullptr;
    }
    return *this;
  }

  /// Puts a new object under a new control block: 0, or 12 when the block
  /// cannot be allocated, in which case the object is destroyed. A null
  /// object gives an empty reference.
  static VelmoraError Adopt(T* object, DaxSharedRef* out) {
    out->reset();
    if (!object) return DAX_OK;
    DaxRefControl* control = new (std::nothrow) DaxRefControlFor<T>(object);
    if (!control) {
      delete object;
      return DAXERR_OUT_OF_MEMORY;
    }
    out->m_object = object;
    out->m_control = control;
    return DAX_OK;
  }
  /// Constructs a T with args and puts it under a new reference: 0 or 12.
  template <class... Args>
  static VelmoraError Make(DaxSharedRef* out, Args&&... args) {
    T* object = new (std::nothrow) T(static_cast<Args&&>(args)...);
    if (!object) {
      out->reset();
      return DAXERR_OUT_OF_MEMORY;
    }
    return Adopt(object, out);
  }
  /// A plain pointer without counting: the caller keeps the object alive.
  static DaxSharedRef Plain(T* object) { return DaxSharedRef(object, nullptr); }
  /// Takes over one strong count the caller already raised on control.
  static DaxSharedRef AdoptCounted(T* object, DaxRefControl* control) { return DaxSharedRef(object, control); }

  /// Drops this reference.
  void reset() {
    DaxRefControl* control = m_control;
    m_object = nullptr;
    m_control = nullptr;
    if (control) control->ReleaseStrong();
  }
  /// Swaps with another reference; never fails.
  void swap(DaxSharedRef& other) {
    T* o = m_object; m_object = other.m_object; other.m_object = o;
    DaxRefControl* c = m_control; m_control = other.m_control; other.m_control = c;
  }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  /// The control block; null for a plain pointer.
  DaxRefControl* control() const { return m_control; }

 private:
  DaxSharedRef(T* object, DaxRefControl* control) : m_object(object), m_control(control) {}

  T* m_object;
  DaxRefControl* m_control;
};

/// Weak reference: the same pair, counted in the weak count only. Lock()
/// upgrades it; a vanished object gives an empty reference.
template <class T>
class DaxWeakRef {
 public:
  DaxWeakRef() : m_object(nullptr), m_control(nullptr) {}
  template <class U>
  explicit DaxWeakRef(const DaxSharedRef<U>& strong) : m_object(strong.get()), m_control(strong.control()) {
    if (m_control) m_control->AddWeak();
  }
  DaxWeakRef(const DaxWeakRef& other) : m_object(other.m_object), m_control(other.m_control) {
    if (m_control) m_control->AddWeak();
  }
  DaxWeakRef& operator=(const DaxWeakRef& other) {
    if (other.m_control) other.m_control->AddWeak();
    reset();
    m_object = other.m_object;
    m_control = other.m_control;
    return *this;
  }
  ~DaxWeakRef() { reset(); }

  /// Drops the weak count and empties the pair.
  void reset() {
    DaxRefControl* control = m_control;
    m_object = nullptr;
    m_control = nullptr;
    if (control) control->ReleaseWeak();
  }
  /// A strong reference when the object still lives (empty when it has
  /// vanished); a plain pointer comes back as the same plain pointer.
  DaxSharedRef<T> Lock() const {
    if (!m_control) return DaxSharedRef<T>::Plain(m_object);
    if (!m_control->TryAddStrong()) return DaxSharedRef<T>();
    return DaxSharedRef<T>::AdoptCounted(m_object, m_control);
  }
  /// True while a control block is stored and its strong count is not 0.
  bool Alive() const { return m_control && m_control->StrongCount() != 0; }
  /// The stored instance pointer, live or not.
  T* get() const { return m_object; }
  /// The control block; null for a plain pointer.
  DaxRefControl* control() const { return m_control; }

 private:
  T* m_object;
  DaxRefControl* m_control;
};

#endif  // DAX_IAP_SHARED_REF_H
