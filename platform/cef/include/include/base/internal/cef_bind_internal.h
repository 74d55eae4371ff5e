// Machinery of base::Bind: signature analysis and the storage rules of bound
// arguments. Not for direct use.
#ifndef CEF_INCLUDE_BASE_INTERNAL_CEF_BIND_INTERNAL_H_
#define CEF_INCLUDE_BASE_INTERNAL_CEF_BIND_INTERNAL_H_

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "include/internal/cef_ptr.h"

namespace base {

template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* p) : ptr_(p) {}
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

namespace cef_internal {

// Whether T is reference counted (has AddRef and Release).
template <typename T, typename = void>
struct IsRefCounted : std::false_type {};
template <typename T>
struct IsRefCounted<T, std::void_t<decltype(std::declval<T*>()->AddRef()),
                                   decltype(std::declval<T*>()->Release())>>
    : std::true_type {};

// A raw pointer to a counted object, bound with a reference of its own.
template <typename T>
class RetainedPtr {
 public:
  explicit RetainedPtr(T* p) : ref_(p) {}
  T* get() const { return ref_.get(); }

 private:
  CefRefPtr<T> ref_;
};

// How a bound argument of type A is stored.
template <typename A, typename = void>
struct Storage {
  typedef std::decay_t<A> Type;
  static Type Make(A&& a) { return Type(std::forward<A>(a)); }
};
template <typename A>
struct Storage<A, std::enable_if_t<std::is_pointer<std::decay_t<A>>::value &&
                                   IsRefCounted<std::remove_pointer_t<std::decay_t<A>>>::value>> {
  typedef RetainedPtr<std::remove_pointer_t<std::decay_t<A>>> Type;
  static Type Make(A&& a) { return Type(a); }
};

// How a stored argument is handed to the function.
template <typename T>
const T& Unwrap(const T& stored) { return stored; }
template <typename T>
T* Unwrap(const RetainedPtr<T>& stored) { return stored.get(); }
template <typename T>
T* Unwrap(const UnretainedWrapper<T>& stored) { return stored.get(); }

template <typename... Ts>
struct TypeList {};

// Drops the first N types of a list.
template <typename List>
struct PopFront;
template <typename T, typename... Ts>
struct PopFront<TypeList<T, Ts...>> {
  typedef TypeList<Ts...> Type;
};
template <size_t N, typename List>
struct DropTypes {
  typedef typename DropTypes<N - 1, typename PopFront<List>::Type>::Type Type;
};
template <typename List>
struct DropTypes<0, List> {
  typedef List Type;
};

// Result type and full parameter list of a bindable function, with the
// receiver first for member functions.
template <typename F>
struct FunctorTraits;
template <typename R, typename... P>
struct FunctorTraits<R (*)(P...)> {
  typedef R Result;
  typedef TypeList<P...> Params;
};
template <typename R, typename C, typename... P>
struct FunctorTraits<R (C::*)(P...)> {
  typedef R Result;
  typedef TypeList<C*, P...> Params;
};
template <typename R, typename C, typename... P>
struct FunctorTraits<R (C::*)(P...) const> {
  typedef R Result;
  typedef TypeList<const C*, P...> Params;
};

template <typename R, typename List>
struct MakeCallback;

}  // namespace cef_internal
}  // namespace base

#endif  // CEF_INCLUDE_BASE_INTERNAL_CEF_BIND_INTERNAL_H_
