#ifndef DAX_FUNCTION_H
#define DAX_FUNCTION_H

// The engine's callable holder, usable without the C++ runtime: any
// function object or function pointer with the given signature, copied onto
// the heap of the module that stored it. The copy, call and destruction go
// through functions of that module, so a function a plug-in made and the
// engine destroys returns its storage to the plug-in's allocator.
//
// Allocation failure gives an empty function (never an exception): callers
// that store one check it with operator bool. Calling an empty function does
// nothing and returns a value-initialised result.
//
// A function object is not thread-safe; different copies are independent.

#include <new>

namespace dax {

namespace function_detail {
/// type exists unless A is B (keeps the callable constructor away from copies).
template <class A, class B>
struct NotSame {
  typedef void type;
};
template <class A>
struct NotSame<A, A> {};
}  // namespace function_detail

template <class Signature>
class function;

template <class R, class... Args>
class function<R(Args...)> {
 public:
  function() : m_callable(nullptr), m_ops(nullptr) {}
  function(decltype(nullptr)) : m_callable(nullptr), m_ops(nullptr) {}
  /// Stores a copy of callable; empty when memory runs out.
  template <class F, class = typename function_detail::NotSame<F, function>::type>
  function(F callable) : m_callable(nullptr), m_ops(nullptr) {
    m_callable = new (std::nothrow) F(static_cast<F&&>(callable));
    if (m_callable) m_ops = &Ops<F>::table;
  }
  function(const function& other) : m_callable(nullptr), m_ops(nullptr) {
    if (other.m_ops) {
      m_callable = other.m_ops->clone(other.m_callable);
      if (m_callable) m_ops = other.m_ops;
    }
  }
  function(function&& other) : m_callable(other.m_callable), m_ops(other.m_ops) {
    other.m_callable = nullptr;
    other.m_ops = nullptr;
  }
  ~function() { reset(); }
  function& operator=(const function& other) {
    function copy(other);
    swap(copy);
    return *this;
  }
  function& operator=(function&& other) {
    function moved(static_cast<function&&>(other));
    swap(moved);
    return *this;
  }
  function& operator=(decltype(nullptr)) {
    reset();
    return *this;
  }

  /// True when a callable is stored.
  explicit operator bool() const { return m_ops != nullptr; }
  /// Calls the stored callable (nothing, and R(), when empty).
  R operator()(Args... args) const {
    if (!m_ops) return R();
    return m_ops->call(m_callable, static_cast<Args&&>(args)...);
  }
  void reset() {
    if (m_ops) m_ops->destroy(m_callable);
    m_callable = nullptr;
    m_ops = nullptr;
  }
  void swap(function& other) {
    void* c = m_callable;
    m_callable = other.m_callable;
    other.m_callable = c;
    const OpsTable* o = m_ops;
    m_ops = other.m_ops;
    other.m_ops = o;
  }

 private:
  struct OpsTable {
    R (*call)(void* callable, Args&&... args);
    void* (*clone)(const void* callable);
    void (*destroy)(void* callable);
  };
  template <class F>
  struct Ops {
    static R call(void* callable, Args&&... args) {
      return static_cast<R>((*static_cast<F*>(callable))(static_cast<Args&&>(args)...));
    }
    static void* clone(const void* callable) { return new (std::nothrow) F(*static_cast<const F*>(callable)); }
    static void destroy(void* callable) { delete static_cast<F*>(callable); }
    static constexpr OpsTable table = {&call, &clone, &destroy};
  };

  void* m_callable;
  const OpsTable* m_ops;
};

template <class R, class... Args>
template <class F>
constexpr typename function<R(Args...)>::OpsTable function<R(Args...)>::Ops<F>::table;

}  // namespace dax

#endif  // DAX_FUNCTION_H
