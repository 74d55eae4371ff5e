// An allocator for the WMA decoder's memory services that fails the n-th
// allocation and counts what is outstanding, so that every out-of-memory
// path is reached and a leak shows as a count (AddressSanitizer reports the
// block as well).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "wma_memory.h"

namespace wma_test {

class FailingAllocator {
 public:
  // fail_at: 1-based index of the allocation that fails (0: none).
  explicit FailingAllocator(uint64_t fail_at = 0) : fail_at_(fail_at) {
    allocator_ = WmaAllocator{Allocate, Release, this};
    wma_mem_set_allocator(&allocator_);
  }
  ~FailingAllocator() { wma_mem_set_allocator(nullptr); }
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  uint64_t attempts() const { return attempts_; }
  bool failed() const { return failed_; }
  int64_t outstanding() const { return outstanding_; }

 private:
  static void* Allocate(void* context, size_t n) {
    auto* self = static_cast<FailingAllocator*>(context);
    if (++self->attempts_ == self->fail_at_) {
      self->failed_ = true;
      return nullptr;
    }
    void* block = std::malloc(n);
    if (block) ++self->outstanding_;
    return block;
  }
  static void Release(void* context, void* block) {
    --static_cast<FailingAllocator*>(context)->outstanding_;
    std::free(block);
  }

  WmaAllocator allocator_;
  uint64_t fail_at_;
  uint64_t attempts_ = 0;
  int64_t outstanding_ = 0;
  bool failed_ = false;
};

}  // namespace wma_test
