// CefRefPtr: holds one reference of a reference-counted object (anything with
// AddRef and Release, normally a CefBase) and gives it back when it lets go.
#ifndef CEF_INCLUDE_INTERNAL_CEF_PTR_H_
#define CEF_INCLUDE_INTERNAL_CEF_PTR_H_

#include <cstddef>
#include <utility>

template <class T>
class CefRefPtr {
 public:
  typedef T element_type;

  // An empty pointer.
  CefRefPtr() : ptr_(nullptr) {}
  // Adds a reference to `p` (when not null).
  CefRefPtr(T* p) : ptr_(p) {
    if (ptr_) ptr_->AddRef();
  }
  CefRefPtr(const CefRefPtr<T>& r) : CefRefPtr(r.ptr_) {}
  template <typename U>
  CefRefPtr(const CefRefPtr<U>& r) : CefRefPtr(r.get()) {}
  // Takes over the reference of `r`, which is left empty.
  CefRefPtr(CefRefPtr<T>&& r) noexcept : ptr_(r.ptr_) { r.ptr_ = nullptr; }
  template <typename U>
  CefRefPtr(CefRefPtr<U>&& r) noexcept : ptr_(r.release_reference_()) {}

  // Releases the reference; the last one deletes the object.
  ~CefRefPtr() {
    if (ptr_) ptr_->Release();
  }

  // The object, or null. The caller gets no reference of its own.
  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }

  // Holds `p` instead of the current object.
  CefRefPtr<T>& operator=(T* p) {
    // Add first: `p` may be the object held now.
    if (p) p->AddRef();
    T* old = ptr_;
    ptr_ = p;
    if (old) old->Release();
    return *this;
  }
  CefRefPtr<T>& operator=(const CefRefPtr<T>& r) { return *this = r.ptr_; }
  template <typename U>
  CefRefPtr<T>& operator=(const CefRefPtr<U>& r) { return *this = r.get(); }
  CefRefPtr<T>& operator=(CefRefPtr<T>&& r) noexcept {
    CefRefPtr<T>(std::move(r)).swap(*this);
    return *this;
  }
  template <typename U>
  CefRefPtr<T>& operator=(CefRefPtr<U>&& r) noexcept {
    CefRefPtr<T>(std::move(r)).swap(*this);
    return *this;
  }

  // Exchanges the objects of two pointers without touching the counts.
  void swap(CefRefPtr<T>& r) { std::swap(ptr_, r.ptr_); }

  // Gives up the held reference to the caller (for moves between types).
  T* release_reference_() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }

 private:
  T* ptr_;
};

#endif  // CEF_INCLUDE_INTERNAL_CEF_PTR_H_
