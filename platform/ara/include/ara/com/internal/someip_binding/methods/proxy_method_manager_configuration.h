// The constants and types one SOME/IP proxy method manager is built from.
#pragma once

#include <cstdint>

namespace ara {
namespace com {
namespace internal {
namespace someip_binding {
namespace methods {

// `Binding` provides kServiceId, kMajorVersion, GetClientId() and
// SendMethodRequest(MemoryBufferPtr); `RequestSerializer` is built from
// (logger, buffer, header) and closed with CloseRootSerializer;
// `OkDeserializer` and `ErrorDeserializer` answer (result, success) from
// Deserialize(payload).
template <std::uint16_t MethodId, const char* Name, typename Binding, typename Input, typename RequestSerializer,
          typename Output, typename OkDeserializer, typename ErrorDeserializer, typename RuntimeType>
struct ProxyMethodManagerConfiguration {
  static constexpr std::uint16_t kMethodId = MethodId;
  static constexpr const char* kName = Name;
  using BindingType = Binding;
  using InputType = Input;
  using RequestSerializerType = RequestSerializer;
  using OutputType = Output;
  using OkDeserializerType = OkDeserializer;
  using ErrorDeserializerType = ErrorDeserializer;
  using Runtime = RuntimeType;
};

}  // namespace methods
}  // namespace someip_binding
}  // namespace internal
}  // namespace com
}  // namespace ara
