// The application-error reader of a method that declares no application
// errors: it reads nothing and always answers the same error.
#pragma once

#include <exception>
#include <stdexcept>
#include <utility>

namespace ara {
namespace com {
namespace internal {
namespace methods {

template <typename Deserializer>
class NoApplicationErrorDeserializer {
 public:
  // (error, success): always success, with std::runtime_error "No
  // application error configured".
  std::pair<std::exception_ptr, bool> Deserialize(Deserializer&) const {
    return {std::make_exception_ptr(std::runtime_error("No application error configured")), true};
  }
};

}  // namespace methods
}  // namespace internal
}  // namespace com
}  // namespace ara
