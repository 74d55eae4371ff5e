// A byte buffer that a SOME/IP message is written into or read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace ara_common {
namespace memory {

class MemoryBuffer {
 public:
  explicit MemoryBuffer(std::size_t capacity = 0) { bytes_.reserve(capacity); }

  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }

  // Appends bytes; throws std::bad_alloc when memory runs out (or the
  // buffer would pass its growth limit).
  void Append(const std::uint8_t* bytes, std::size_t count) {
    if (count > growth_limit_ - bytes_.size()) throw std::bad_alloc();
    bytes_.insert(bytes_.end(), bytes, bytes + count);
  }
  void Append(std::uint8_t byte) { Append(&byte, 1); }

  // Test hook: the buffer refuses to grow beyond `bytes`, as if the heap
  // were exhausted.
  void SetGrowthLimit(std::size_t bytes) { growth_limit_ = bytes; }
  // Rewrites bytes already written; false when they are not all there.
  bool Rewrite(std::size_t offset, const std::uint8_t* bytes, std::size_t count) {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    for (std::size_t i = 0; i < count; ++i) bytes_[offset + i] = bytes[i];
    return true;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> Release() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t growth_limit_ = std::numeric_limits<std::size_t>::max();
};

using MemoryBufferPtr = std::unique_ptr<MemoryBuffer>;

// Hands out buffers; each buffer is returned when its owner releases it.
class MemoryBufferAllocator {
 public:
  virtual ~MemoryBufferAllocator() = default;
  // An owned, empty buffer with room for `size` bytes, or null.
  virtual MemoryBufferPtr Allocate(std::size_t size) = 0;
};

}  // namespace memory
}  // namespace ara_common
