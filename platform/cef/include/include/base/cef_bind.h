// base::Bind: makes a base::Callback from a free function or a member
// function and some leading arguments; the callback takes the remaining ones.
//
//   base::Closure c = base::Bind(&Free, 1, "a");            // Free(int, std::string)
//   base::Callback<void(bool)> d = base::Bind(&Foo::Done, foo);  // Foo::Done(bool)
//
// For a member function the first bound argument is the object: a
// CefRefPtr<T>, a T*, or base::Unretained(p). Storage rules of bound values:
// - a raw pointer to a reference-counted object (one with AddRef/Release, the
//   object of a member function included) is held with a reference of its own
//   until the last copy of the callback goes; so never bind the raw pointer of
//   a counted object that no CefRefPtr holds yet, and use base::Unretained(p)
//   where no reference must be taken;
// - every other value is stored as a copy (its decayed type) and handed to the
//   function as a const value, so bound parameters are taken by value or by
//   const reference.
#ifndef CEF_INCLUDE_BASE_CEF_BIND_H_
#define CEF_INCLUDE_BASE_CEF_BIND_H_

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "include/base/cef_callback.h"
#include "include/base/internal/cef_bind_internal.h"

namespace base {

// Binds `p` without taking a reference: the caller keeps the object alive for
// as long as the callback may run.
template <typename T>
UnretainedWrapper<T> Unretained(T* p) {
  return UnretainedWrapper<T>(p);
}

namespace cef_internal {

template <typename R, typename... Rest>
struct MakeCallback<R, TypeList<Rest...>> {
  typedef Callback<R(Rest...)> Type;

  template <typename Functor, typename Stored, size_t... I>
  static Type Make(Functor functor, Stored stored, std::index_sequence<I...>) {
    return Type(std::function<R(Rest...)>(
        [functor, stored](Rest... rest) -> R {
          (void)stored;  // a callback bound to no arguments stores none
          return std::invoke(functor, Unwrap(std::get<I>(stored))...,
                             std::forward<Rest>(rest)...);
        }));
  }
};

}  // namespace cef_internal

// Binds `functor` (a function or member-function pointer) to `bound`.
template <typename Functor, typename... Bound>
typename cef_internal::MakeCallback<
    typename cef_internal::FunctorTraits<Functor>::Result,
    typename cef_internal::DropTypes<
        sizeof...(Bound),
        typename cef_internal::FunctorTraits<Functor>::Params>::Type>::Type
Bind(Functor functor, Bound&&... bound) {
  typedef cef_internal::FunctorTraits<Functor> Traits;
  typedef cef_internal::MakeCallback<
      typename Traits::Result,
      typename cef_internal::DropTypes<sizeof...(Bound), typename Traits::Params>::Type>
      Maker;
  std::tuple<typename cef_internal::Storage<Bound>::Type...> stored(
      cef_internal::Storage<Bound>::Make(std::forward<Bound>(bound))...);
  return Maker::Make(functor, std::move(stored),
                     std::index_sequence_for<Bound...>());
}

}  // namespace base

#endif  // CEF_INCLUDE_BASE_CEF_BIND_H_
