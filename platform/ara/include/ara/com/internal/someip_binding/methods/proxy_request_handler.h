// The failures of one getter request found while it is being sent: a
// serialization that failed, and a session id still taken by an earlier
// request.
#pragma once

#include <exception>
#include <stdexcept>

#include "ara/com/exceptions.h"
#include "ara/com/internal/methods/proxy_method_manager.h"
#include "someip_posix_common/someip/serialization/serializer.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {
namespace methods {

template <typename T>
class ProxyRequestHandler : public ara::com::internal::methods::ProxyRequestHandler<T, std::uint16_t> {
 public:
  using Base = ara::com::internal::methods::ProxyRequestHandler<T, std::uint16_t>;
  using Base::Base;
  ~ProxyRequestHandler() override = default;

  // Fails the pending entry of this request with the exception of `status`
  // (1 to 4); nothing when the entry is gone.
  void OnSerializationError(const someip_posix_common::someip::serialization::SerializerStatus& status,
                            ara::com::internal::methods::PendingRequestMap<std::uint16_t, T>& pending) const {
    auto extracted = pending.Extract(this->session_id_);
    if (!extracted.first) return;
    extracted.second.set_exception(ErrorOf(status));
  }

  // A ready future that tells the caller the request was not sent; the
  // earlier request of this session id is left alone.
  Future<T> OnSessionIdDuplicated() const {
    Promise<T> promise;
    Future<T> future = promise.get_future();
    promise.set_exception(
        std::make_exception_ptr(std::runtime_error("Session id already in use: Method request was not sent.")));
    this->logger_.LogError("OnSessionIdDuplicated", 77, [](ara::log::LogStream& s) {
      s << "Failed to emplace promise object for a method request in pending requests map. Request will be dropped "
           "and is not sent.";
    });
    return future;
  }

 private:
  static std::exception_ptr ErrorOf(someip_posix_common::someip::serialization::SerializerStatus status) {
    switch (status) {
      case someip_posix_common::someip::serialization::kLengthFieldOverflow:
        return std::make_exception_ptr(
            SerializationException("Serialization failed because of length field overflow"));
      case someip_posix_common::someip::serialization::kMemoryAccessViolation:
        return std::make_exception_ptr(
            SerializationException("Serialization failed because of memory access violation error"));
      case someip_posix_common::someip::serialization::kMemoryAllocationFailure:
        return std::make_exception_ptr(InsufficientMemoryException("Memory allocation failed for request"));
      default:
        return std::make_exception_ptr(SerializationException("Serialization failed for method request"));
    }
  }
};

}  // namespace methods
}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
