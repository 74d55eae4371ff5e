/*
 * Hands out memory buffers and returns null instead of throwing when memory runs out. Two one-shot
 * settings can change an allocation, and process-wide counters track how many allocators were
 * constructed and destroyed.
 */
#include "ara_common/memory/flexible/flexible_unique_memory_buffer_allocator.h"

#include <new>

namespace ara_common {
namespace memory {
namespace flexible {
namespace {
std::atomic<std::size_t> g_constructed{0};
std::atomic<std::size_t> g_destroyed{0};
}  // namespace

FlexibleUniqueMemoryBufferAllocator::FlexibleUniqueMemoryBufferAllocator() : serial_(g_constructed.fetch_add(1)) {}

FlexibleUniqueMemoryBufferAllocator::~FlexibleUniqueMemoryBufferAllocator() { g_destroyed.fetch_add(1); }

MemoryBufferPtr FlexibleUniqueMemoryBufferAllocator::Allocate(std::size_t size) {
  // The exchange clears the flag, so one call fails; a pending growth limit stays for the next
  // successful one.
  if (fail_next_.exchange(false)) return nullptr;
  try {
    auto buffer = std::make_unique<MemoryBuffer>(size);
    if (std::size_t limit = limit_next_.exchange(0)) buffer->SetGrowthLimit(limit);
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t FlexibleUniqueMemoryBufferAllocator::ConstructedCount() { return g_constructed.load(); }
std::size_t FlexibleUniqueMemoryBufferAllocator::DestroyedCount() { return g_destroyed.load(); }

}  // namespace flexible
}  // namespace memory
}  // namespace ara_common
