// The runtime's allocator of per-message buffers: each allocation asks the
// heap for exactly the size needed.
#pragma once

#include <atomic>
#include <cstddef>

#include "ara_common/memory/memory_buffer.h"

namespace ara_common {
namespace memory {
namespace flexible {

class FlexibleUniqueMemoryBufferAllocator : public MemoryBufferAllocator {
 public:
  FlexibleUniqueMemoryBufferAllocator();
  ~FlexibleUniqueMemoryBufferAllocator() override;

  // Thread-safe. Null when the heap refuses or the test hook asks for it.
  MemoryBufferPtr Allocate(std::size_t size) override;

  // Test hook: the next Allocate of this allocator answers null.
  void FailNextAllocation() { fail_next_.store(true); }
  // Test hook: the next buffer refuses to grow beyond `bytes`.
  void LimitNextBuffer(std::size_t bytes) { limit_next_.store(bytes); }

  // Test hook: allocators built and destroyed so far in the process, in
  // order (a serial number per allocator), to show construction order.
  std::size_t GetSerial() const { return serial_; }
  static std::size_t ConstructedCount();
  static std::size_t DestroyedCount();

 private:
  std::atomic<bool> fail_next_{false};
  std::atomic<std::size_t> limit_next_{0};  // 0: no limit
  std::size_t serial_;
};

}  // namespace flexible
}  // namespace memory
}  // namespace ara_common
