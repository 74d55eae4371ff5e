// One field getter of a SOME/IP proxy binding: it draws a session id,
// serializes the 16-byte request into a buffer of its own allocator,
// registers the promise, sends through the binding and returns the future;
// responses come back through its response handler. Lives as long as its
// binding.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "ara/com/exceptions.h"
#include "ara/com/future.h"
#include "ara/com/internal/methods/proxy_method_manager.h"
#include "ara/com/internal/someip_binding/methods/proxy_request_handler.h"
#include "ara/com/internal/someip_binding/methods/proxy_response_handler.h"
#include "ara_common/memory/memory_buffer.h"
#include "someip_posix_common/someip/serialization/deserializer.h"
#include "someip_posix_common/someip/serialization/serializer.h"
#include "someip_posix_common/someip/someip_message_header.h"

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {
namespace methods {

template <typename Configuration>
class ProxyMethodManager
    : public ara::com::internal::methods::ProxyMethodManager<std::uint16_t, typename Configuration::OutputType> {
 public:
  using Base = ara::com::internal::methods::ProxyMethodManager<std::uint16_t, typename Configuration::OutputType>;
  using Binding = typename Configuration::BindingType;
  using Input = typename Configuration::InputType;
  using Output = typename Configuration::OutputType;
  using Header = someip_posix_common::someip::SomeIpMessageHeader;
  using Payload = someip_posix_common::someip::serialization::Deserializer;
  using ResponseHandler = ProxyResponseHandler<typename Configuration::OkDeserializerType,
                                               typename Configuration::ErrorDeserializerType, Output,
                                               typename Configuration::Runtime>;
  static constexpr std::uint16_t kMethodId = Configuration::kMethodId;

  // Sends nothing and registers nothing with the runtime.
  ProxyMethodManager(Binding& binding, ara_common::memory::MemoryBufferAllocator& allocator)
      : Base(Configuration::kName), proxy_binding_(binding), tx_buffer_allocator_(allocator) {}

  // Withdraws this getter's queued response tasks (waiting for one that
  // runs), then breaks the promises still pending.
  ~ProxyMethodManager() override {
    if (Configuration::Runtime::getInstance().IsRunning()) {
      ResponseHandler::GetMethodThreadPool().RemoveTasks(&response_handler_);
    }
  }

  // The getter, on the caller's thread. Failures come back in the future;
  // only an exception of the send passes through, and the request's entry
  // is removed again then.
  Future<Output> HandleMethodRequest(const Input&) {
    this->logger_.LogDebug("HandleMethodRequest", 58, [](ara::log::LogStream&) {});
    const std::uint16_t session_id = this->DrawSessionId();
    Header header;
    header.service_id_ = Binding::kServiceId;
    header.method_id_ = kMethodId;
    header.length_ = 0;
    header.client_id_ = proxy_binding_.GetClientId();
    header.session_id_ = session_id;
    header.protocol_version_ = someip_posix_common::someip::kProtocolVersion;
    header.interface_version_ = Binding::kMajorVersion;
    header.message_type_ = someip_posix_common::someip::kRequest;
    header.return_code_ = 0x00;

    ara_common::memory::MemoryBufferPtr message;
    someip_posix_common::someip::serialization::SerializerStatus status =
        someip_posix_common::someip::serialization::kMemoryAllocationFailure;
    ara_common::memory::MemoryBufferPtr buffer = tx_buffer_allocator_.Allocate(someip_posix_common::someip::kHeaderSize);
    if (buffer) {
      typename Configuration::RequestSerializerType serializer(this->logger_, std::move(buffer), header);
      std::tie(message, status) = serializer.CloseRootSerializer(someip_posix_common::someip::serialization::kSerializationOk);
    }

    ProxyRequestHandler<Output> handler(session_id, this->logger_);
    Future<Output> future;
    if (!this->pending_requests_.Emplace(session_id, Promise<Output>(), future)) {
      return handler.OnSessionIdDuplicated();
    }
    if (status != someip_posix_common::someip::serialization::kSerializationOk) {
      handler.OnSerializationError(status, this->pending_requests_);
      return future;
    }
    bool sent = false;
    try {
      sent = proxy_binding_.SendMethodRequest(std::move(message));
    } catch (...) {
      // Nothing went out: the entry must not hold its session id until the
      // counter comes back to it.
      this->pending_requests_.Extract(session_id);
      throw;
    }
    if (!sent) {
      auto extracted = this->pending_requests_.Extract(session_id);
      if (extracted.first) {
        extracted.second.set_exception(std::make_exception_ptr(
            ServiceNotAvailableException("Transmission error: Method request was not sent.")));
      }
    }
    return future;
  }

  // A response routed here by method id, on the receiving thread.
  void HandleMethodResponse(const Header& header, Payload&& payload) {
    this->logger_.LogDebug("HandleMethodResponse", 112, [](ara::log::LogStream&) {});
    response_handler_.HandleResponse(header, std::move(payload), this->pending_requests_, this->logger_);
  }

  // A response too large for the receive buffer: fails the request of its
  // session id.
  void HandleBufferOverflow(const Header& header) {
    this->logger_.LogDebug("HandleBufferOverflow", 120, [&header](ara::log::LogStream& s) {
      s << "(" << Configuration::kName << "): session ID: " << header.session_id_ << ", return code: 0x"
        << ara_common::logging::Hex(header.return_code_);
    });
    if (header.client_id_ != proxy_binding_.GetClientId()) {
      // The runtime routes by client id, so this cannot be ours.
      this->logger_.LogError("HandleBufferOverflow", 126, [&header](ara::log::LogStream& s) {
        s << "Response for client ID " << header.client_id_ << " is not addressed to this binding. Dropped.";
      });
      return;
    }
    auto extracted = this->pending_requests_.Extract(header.session_id_);
    if (!extracted.first) {
      this->logger_.LogDebug("HandleBufferOverflow", 133, [&header](ara::log::LogStream& s) {
        s << Configuration::kName << ": No request found for the received response with session ID: "
          << header.session_id_ << ". Routing failed !";
      });
      return;
    }
    extracted.second.set_exception(
        std::make_exception_ptr(InsufficientMemoryException("Insufficient memory to receive method response.")));
  }

 private:
  ResponseHandler response_handler_;
  Binding& proxy_binding_;
  ara_common::memory::MemoryBufferAllocator& tx_buffer_allocator_;
};

}  // namespace methods
}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
