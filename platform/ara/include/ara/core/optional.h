// A value that may be absent. Reading an absent value throws
// std::runtime_error("bad_optional_access"), the runtime's own error, so that
// callers catch it as the std::runtime_error it is on the target.
#pragma once

#include <stdexcept>
#include <utility>

namespace ara {
namespace core {

template <typename T>
class Optional {
 public:
  Optional() = default;
  Optional(const T& value) : value_(value), present_(true) {}  // NOLINT: implicit like std::optional

  bool has_value() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }

  // The value; throws std::runtime_error("bad_optional_access") when absent.
  const T& value() const {
    if (!present_) throw std::runtime_error("bad_optional_access");
    return value_;
  }
  T& value() {
    if (!present_) throw std::runtime_error("bad_optional_access");
    return value_;
  }
  const T& operator*() const { return value(); }
  T& operator*() { return value(); }

  template <typename U>
  T value_or(U&& fallback) const {
    return present_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

  Optional& operator=(const T& value) {
    value_ = value;
    present_ = true;
    return *this;
  }
  void emplace(const T& value) { *this = value; }
  void reset() noexcept {
    value_ = T();
    present_ = false;
  }

  friend bool operator==(const Optional& a, const Optional& b) {
    return a.present_ == b.present_ && (!a.present_ || a.value_ == b.value_);
  }
  friend bool operator!=(const Optional& a, const Optional& b) { return !(a == b); }

 private:
  T value_{};
  bool present_ = false;
};

}  // namespace core
}  // namespace ara
