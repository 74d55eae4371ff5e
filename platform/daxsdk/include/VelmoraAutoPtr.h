// Holds one reference to an SDK object and gives it back when emptied,
// replaced or destroyed.
#ifndef VELMORA_AUTO_PTR_H
#define VELMORA_AUTO_PTR_H

#include <stddef.h>

template <class T>
class VelmoraAutoPtr {
 public:
  VelmoraAutoPtr() : object_(NULL) {}
  /// Takes a new reference to `object`.
  explicit VelmoraAutoPtr(T* object) : object_(object) {
    if (object_ != NULL) object_->AddRef();
  }
  VelmoraAutoPtr(const VelmoraAutoPtr& other) : VelmoraAutoPtr(other.object_) {}
  VelmoraAutoPtr& operator=(const VelmoraAutoPtr& other) {
    if (other.object_ != NULL) other.object_->AddRef();
    Reset();
    object_ = other.object_;
    return *this;
  }
  ~VelmoraAutoPtr() { Reset(); }

  /// Releases the held reference, if any.
  void Reset() {
    T* old = object_;
    object_ = NULL;
    if (old != NULL) old->Release();
  }
  /// Empties the pointer and answers where a creation function writes its new
  /// object (whose reference this pointer then holds).
  T** Receive() {
    Reset();
    return &object_;
  }
  /// As Receive, for QueryInterface.
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != NULL; }

 private:
  T* object_;
};

#endif  // VELMORA_AUTO_PTR_H
