/*
 * Hands out and takes back memory through one replaceable allocator, with zero-filled, array and
 * aligned variants layered on the plain pair. Aligned and plain blocks are not interchangeable:
 * each kind has to go back through its own release call.
 */
#include "wma_memory.h"

#include <stdlib.h>
#include <string.h>

namespace {

void* HeapAllocate(void*, size_t n) { return malloc(n ? n : 1); }
void HeapRelease(void*, void* block) { free(block); }

const WmaAllocator kHeapAllocator = {HeapAllocate, HeapRelease, nullptr};
// Read on every allocation; written only by tests, before decoders run.
const WmaAllocator* g_allocator = &kHeapAllocator;

const WmaAllocator* CurrentAllocator() { return __atomic_load_n(&g_allocator, __ATOMIC_ACQUIRE); }

}  // namespace

void wma_mem_set_allocator(const WmaAllocator* allocator) {
  // The release store pairs with the acquire load, so a thread that sees the new pointer also sees
  // the fields behind it. The struct is not copied and must outlive its use.
  __atomic_store_n(&g_allocator, allocator ? allocator : &kHeapAllocator, __ATOMIC_RELEASE);
}

void* wma_mem_alloc(size_t n) {
  const WmaAllocator* a = CurrentAllocator();
  return a->allocate(a->context, n ? n : 1);
}

void* wma_mem_zalloc(size_t n) {
  void* block = wma_mem_alloc(n);
  if (block) memset(block, 0, n);
  return block;
}

void* wma_mem_zalloc_array(size_t count, size_t size) {
  // Dividing detects overflow without forming the product; size 0 is let through first to avoid
  // dividing by zero.
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  return wma_mem_zalloc(count * size);
}

void wma_mem_free(void* block) {
  if (!block) return;
  const WmaAllocator* a = CurrentAllocator();
  // The block goes to the allocator installed now, not the one it came from, so swapping
  // allocators while blocks are live mixes the two.
  a->release(a->context, block);
}

void* wma_mem_aligned_alloc(size_t size, size_t alignment) {
  // The distance to the underlying block has to fit the byte in front.
  if (alignment < 4 || alignment > 128 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (size > static_cast<size_t>(-1) - alignment) return nullptr;
  uint8_t* raw = static_cast<uint8_t*>(wma_mem_alloc(size + alignment));
  if (!raw) return nullptr;
  uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  // At least one byte in front for the distance, at most alignment.
  size_t distance = alignment - (address & (alignment - 1));
  // With alignment 32 and a raw address ending in 0x08 the distance is 24; an address already
  // aligned moves on by the full 32.
  uint8_t* block = raw + distance;
  block[-1] = static_cast<uint8_t>(distance);
  return block;
}

void* wma_mem_aligned_zalloc(size_t size, size_t alignment) {
  void* block = wma_mem_aligned_alloc(size, alignment);
  if (block) memset(block, 0, size);
  return block;
}

void wma_mem_aligned_free(void* block) {
  if (!block) return;
  uint8_t* p = static_cast<uint8_t*>(block);
  wma_mem_free(p - p[-1]);
}
