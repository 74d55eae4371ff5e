// Identity of a proxy type: its address is what the binding pool compares.
#pragma once

#include <cstdint>

namespace ara {
namespace com {
namespace internal {

struct ProxyIdObject {
  std::uint8_t unused = 0;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
