// The SOME/IP binding's own buffers: received messages and error messages.
#pragma once

#include "ara_common/memory/flexible/flexible_unique_memory_buffer_allocator.h"

namespace ara {
namespace com {
namespace internal {

class SomeIpResourceManager {
 public:
  ara_common::memory::flexible::FlexibleUniqueMemoryBufferAllocator& GetRxBufferAllocator() { return rx_; }
  ara_common::memory::flexible::FlexibleUniqueMemoryBufferAllocator& GetErrorMessageMemoryBufferAllocator() {
    return error_;
  }

 private:
  ara_common::memory::flexible::FlexibleUniqueMemoryBufferAllocator rx_;
  ara_common::memory::flexible::FlexibleUniqueMemoryBufferAllocator error_;
};

}  // namespace internal
}  // namespace com
}  // namespace ara
