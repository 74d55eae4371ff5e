#ifndef WMA_MEMORY_H
#define WMA_MEMORY_H

// Memory services of the decoder. Every block the decoder owns comes from
// here, so that a null result (reported as 0x8007000E by every caller) can
// be provoked by a test at any allocation. Blocks come from the engine's
// allocator (the C heap the plug-in runtime allocates from) unless a test
// has installed its own.

#include <stddef.h>
#include <stdint.h>

// n bytes, uninitialised, or null. n = 0 gives a valid one-byte block.
void* wma_mem_alloc(size_t n);
// n zero-filled bytes, or null.
void* wma_mem_zalloc(size_t n);
// count x size zero-filled bytes, or null (also when the product overflows).
void* wma_mem_zalloc_array(size_t count, size_t size);
// Releases a block of wma_mem_alloc / wma_mem_zalloc; null is ignored.
void wma_mem_free(void* block);

// A block whose address is a multiple of alignment (a power of two from 4 to
// 128; 32 for transform buffers, 64 for the lossless filters), or null on
// failure, for another alignment or when size plus alignment overflows. The
// distance to the underlying allocation is kept in the byte just before it.
void* wma_mem_aligned_alloc(size_t size, size_t alignment);
// As wma_mem_aligned_alloc, zero-filled.
void* wma_mem_aligned_zalloc(size_t size, size_t alignment);
// Releases an aligned block; null is ignored.
void wma_mem_aligned_free(void* block);

// The allocator behind the services. Tests install one that fails on
// demand; production code never calls wma_mem_set_allocator.
struct WmaAllocator {
  void* (*allocate)(void* context, size_t n);  // n bytes or null
  void (*release)(void* context, void* block);
  void* context;
};

// Installs allocator (null: back to the engine's). Not thread-safe against
// allocations running at the same time: install before decoders run.
void wma_mem_set_allocator(const WmaAllocator* allocator);

#endif  // WMA_MEMORY_H
