#ifndef DAX_SHARED_PTR_H
#define DAX_SHARED_PTR_H

// The engine's shared and weak references, usable without the C++ runtime:
// a control block with an atomic use count and an atomic weak count (the
// users together hold one weak count), and a disposer that destroys the
// object when the use count reaches 0; the block is freed when the weak
// count reaches 0. Allocation failure gives an empty reference, never an
// exception.
//
// A reference object is not itself thread-safe (one thread changes it at a
// time); different reference objects to one block may be copied, dropped
// and locked on any threads at once.

#include <new>

#include "DaxTypes.h"

namespace dax {

/// The control block shared by the references to one object.
struct shared_block {
  int32_t use_count;   ///< Strong references; the object lives while > 0.
  int32_t weak_count;  ///< Weak references, plus one while use_count > 0.
  void (*dispose)(shared_block* block);  ///< Destroys the object.
  void (*destroy)(shared_block* block);  ///< Frees the block.

  void add_use() { __atomic_add_fetch(&use_count, 1, __ATOMIC_RELAXED); }
  void add_weak() { __atomic_add_fetch(&weak_count, 1, __ATOMIC_RELAXED); }
  void release_weak() {
    if (__atomic_sub_fetch(&weak_count, 1, __ATOMIC_ACQ_REL) == 0) destroy(this);
  }
  void release_use() {
    if (__atomic_sub_fetch(&use_count, 1, __ATOMIC_ACQ_REL) == 0) {
      dispose(this);
      release_weak();
    }
  }
  /// Adds a use unless the object is gone already (for weak -> shared).
  bool add_use_if_alive() {
    int32_t count = __atomic_load_n(&use_count, __ATOMIC_RELAXED);
    while (count > 0)
      if (__atomic_compare_exchange_n(&use_count, &count, count + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return true;
    return false;
  }
};

/// Block and object in one allocation (make_shared).
template <class T>
struct shared_inplace_block : shared_block {
  alignas(T) unsigned char storage[sizeof(T)];
  T* object() { return reinterpret_cast<T*>(storage); }
  static void dispose_object(shared_block* b) { static_cast<shared_inplace_block*>(b)->object()->~T(); }
  static void destroy_block(shared_block* b) { delete static_cast<shared_inplace_block*>(b); }
};

/// Block for an object made with new elsewhere (adopted with shared_ptr::adopt).
template <class T>
struct shared_adopted_block : shared_block {
  T* pointer;
  static void dispose_object(shared_block* b) { delete static_cast<shared_adopted_block*>(b)->pointer; }
  static void destroy_block(shared_block* b) { delete static_cast<shared_adopted_block*>(b); }
};

template <class T>
class weak_ptr;

/// A strong reference: keeps the object alive.
template <class T>
class shared_ptr {
 public:
  shared_ptr() : m_ptr(nullptr), m_block(nullptr) {}
  shared_ptr(const shared_ptr& other) : m_ptr(other.m_ptr), m_block(other.m_block) {
    if (m_block) m_block->add_use();
  }
  /// From a reference to a derived type.
  template <class U>
  shared_ptr(const shared_ptr<U>& other) : m_ptr(other.get()), m_block(other.block()) {
    if (m_block) m_block->add_use();
  }
  shared_ptr(shared_ptr&& other) : m_ptr(other.m_ptr), m_block(other.m_block) {
    other.m_ptr = nullptr;
    other.m_block = nullptr;
  }
  ~shared_ptr() { reset(); }
  shared_ptr& operator=(const shared_ptr& other) {
    shared_ptr copy(other);
    swap(copy);
    return *this;
  }
  shared_ptr& operator=(shared_ptr&& other) {
    shared_ptr moved(static_cast<shared_ptr&&>(other));
    swap(moved);
    return *this;
  }

  /// Takes ownership of object (made with new): false, with the object
  /// deleted and this reference empty, when the block cannot be allocated.
  bool adopt(T* object) {
    reset();
    if (!object) return true;
    shared_adopted_block<T>* b = new (std::nothrow) shared_adopted_block<T>;
    if (!b) {
      delete object;
      return false;
    }
    b->use_count = 1;
    b->weak_count = 1;
    b->dispose = &shared_adopted_block<T>::dispose_object;
    b->destroy = &shared_adopted_block<T>::destroy_block;
    b->pointer = object;
    m_ptr = object;
    m_block = b;
    return true;
  }

  /// Drops the reference.
  void reset() {
    if (m_block) m_block->release_use();
    m_ptr = nullptr;
    m_block = nullptr;
  }
  void swap(shared_ptr& other) {
    T* p = m_ptr;
    m_ptr = other.m_ptr;
    other.m_ptr = p;
    shared_block* b = m_block;
    m_block = other.m_block;
    other.m_block = b;
  }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  /// Strong references now (read atomically; 0 when empty).
  int32_t use_count() const { return m_block ? __atomic_load_n(&m_block->use_count, __ATOMIC_RELAXED) : 0; }
  /// Weak references now, plus one while the object lives (0 when empty).
  int32_t weak_count() const { return m_block ? __atomic_load_n(&m_block->weak_count, __ATOMIC_RELAXED) : 0; }
  shared_block* block() const { return m_block; }

  /// An object and its block in one allocation; empty when memory runs out.
  template <class... Args>
  static shared_ptr make(Args&&... args) {
    shared_ptr result;
    shared_inplace_block<T>* b = new (std::nothrow) shared_inplace_block<T>;
    if (!b) return result;
    b->use_count = 1;
    b->weak_count = 1;
    b->dispose = &shared_inplace_block<T>::dispose_object;
    b->destroy = &shared_inplace_block<T>::destroy_block;
    result.m_ptr = new (b->storage) T(static_cast<Args&&>(args)...);
    result.m_block = b;
    return result;
  }

 private:
  template <class U>
  friend class weak_ptr;
  shared_ptr(T* p, shared_block* b) : m_ptr(p), m_block(b) {}

  T* m_ptr;
  shared_block* m_block;
};

/// A weak reference: keeps the block, not the object.
template <class T>
class weak_ptr {
 public:
  weak_ptr() : m_ptr(nullptr), m_block(nullptr) {}
  weak_ptr(const shared_ptr<T>& strong) : m_ptr(strong.get()), m_block(strong.block()) {
    if (m_block) m_block->add_weak();
  }
  weak_ptr(const weak_ptr& other) : m_ptr(other.m_ptr), m_block(other.m_block) {
    if (m_block) m_block->add_weak();
  }
  ~weak_ptr() { reset(); }
  weak_ptr& operator=(const weak_ptr& other) {
    weak_ptr copy(other);
    T* p = m_ptr;
    m_ptr = copy.m_ptr;
    copy.m_ptr = p;
    shared_block* b = m_block;
    m_block = copy.m_block;
    copy.m_block = b;
    return *this;
  }
  void reset() {
    if (m_block) m_block->release_weak();
    m_ptr = nullptr;
    m_block = nullptr;
  }
  /// A strong reference while the object lives, else an empty one.
  shared_ptr<T> lock() const {
    if (m_block && m_block->add_use_if_alive()) return shared_ptr<T>(m_ptr, m_block);
    return shared_ptr<T>();
  }
  bool expired() const { return !m_block || __atomic_load_n(&m_block->use_count, __ATOMIC_ACQUIRE) == 0; }

 private:
  T* m_ptr;
  shared_block* m_block;
};

}  // namespace dax

#endif  // DAX_SHARED_PTR_H
