// base::Callback<R(Args...)>: a copyable, runnable object made by base::Bind
// (include/base/cef_bind.h). Copies share one bound state, which holds the
// bound arguments (and the references they carry) until the last copy goes.
// base::Closure is a callback without arguments or result.
#ifndef CEF_INCLUDE_BASE_CEF_CALLBACK_H_
#define CEF_INCLUDE_BASE_CEF_CALLBACK_H_

#include <functional>
#include <memory>
#include <utility>

#include "include/base/cef_logging.h"

namespace base {

template <typename Signature>
class Callback;

template <typename R, typename... Args>
class Callback<R(Args...)> {
 public:
  typedef R RunType(Args...);

  // A null callback; running it is a fatal error.
  Callback() {}

  // Whether the callback is null.
  bool is_null() const { return !state_; }
  // Makes the callback null, dropping its share of the bound state.
  void Reset() { state_.reset(); }
  // Whether both are copies of the same bound callback (or both null).
  bool Equals(const Callback& other) const { return state_ == other.state_; }

  // Calls the bound function with the bound arguments followed by `args`.
  // Any thread; the bound state is not locked, so a callback whose function
  // changes its own bound arguments must not run on two threads at once.
  R Run(Args... args) const {
    CHECK(state_) << "base::Callback::Run on a null callback";
    return (*state_)(std::forward<Args>(args)...);
  }

  // Wraps a ready-made invoker; used by base::Bind.
  explicit Callback(std::function<R(Args...)> invoker)
      : state_(std::make_shared<const std::function<R(Args...)>>(std::move(invoker))) {}

 private:
  std::shared_ptr<const std::function<R(Args...)>> state_;
};

typedef Callback<void(void)> Closure;

}  // namespace base

#endif  // CEF_INCLUDE_BASE_CEF_CALLBACK_H_
