// Writing a SOME/IP message into a runtime buffer: the root serializer
// appends big-endian values and patches earlier bytes, the header serializer
// writes the 16-byte header in front of what the root serializer appends and
// fills in the length when it is closed. A non-zero status is sticky: every
// later write is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "ara_common/logging/ara_com_logger.h"
#include "ara_common/memory/memory_buffer.h"
#include "someip_posix_common/someip/someip_message_header.h"

namespace someip_posix_common {
namespace someip {
namespace serialization {

using SerializerStatus = std::uint32_t;
constexpr SerializerStatus kSerializationOk = 0;
constexpr SerializerStatus kSerializationFailed = 1;
constexpr SerializerStatus kLengthFieldOverflow = 2;
constexpr SerializerStatus kMemoryAccessViolation = 3;
constexpr SerializerStatus kMemoryAllocationFailure = 4;

class RootSerializer {
 public:
  explicit RootSerializer(ara_common::memory::MemoryBufferPtr buffer)
      : buffer_(std::move(buffer)), current_size_(buffer_ ? buffer_->size() : 0) {}
  virtual ~RootSerializer() = default;
  RootSerializer(const RootSerializer&) = delete;
  RootSerializer& operator=(const RootSerializer&) = delete;

  // Appends the `size` low bytes of `value`, most significant first. Past the
  // maximum size: status 2; the buffer cannot grow: status 4; each with its
  // error line.
  void PushBack(std::uint64_t value, std::size_t size) {
    if (status_ != kSerializationOk) return;
    if (current_size_ + size > maximum_size_) {
      status_ = kLengthFieldOverflow;
      LogOverflow("", size);
      return;
    }
    std::uint8_t bytes[8];
    Encode(value, size, bytes);
    try {
      if (!buffer_) throw std::bad_alloc();
      buffer_->Append(bytes, size);
    } catch (const std::bad_alloc&) {
      status_ = kMemoryAllocationFailure;
      LogOverflow("operator()", size);
      return;
    }
    current_size_ += size;
  }

  // Rewrites `size` bytes at `position`, which must lie within what was
  // written: status 3 and an error line otherwise.
  void Push(std::uint64_t value, std::size_t position, std::size_t size) {
    if (status_ != kSerializationOk) return;
    if (current_size_ < size || current_size_ - size < position) {
      status_ = kMemoryAccessViolation;
      ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "RootSerializer");
      logger.LogError("Push", 95, [this, position, size](ara::log::LogStream& s) {
        s << "Index out of bounds. Current size = " << current_size_ << ", position to push = " << position
          << ", size to push = " << size;
      });
      return;
    }
    std::uint8_t bytes[8];
    Encode(value, size, bytes);
    buffer_->Rewrite(position, bytes, size);
  }

  SerializerStatus GetStatus() const { return status_; }
  std::uint64_t GetCurrentSize() const { return current_size_; }
  std::uint64_t GetMaximumSize() const { return maximum_size_; }
  void SetMaximumSize(std::uint64_t size) { maximum_size_ = size; }

 protected:
  ara_common::memory::MemoryBufferPtr buffer_;
  std::uint64_t current_size_;
  std::uint64_t maximum_size_ = std::numeric_limits<std::uint64_t>::max();
  bool closed_ = false;
  SerializerStatus status_ = kSerializationOk;

 private:
  static void Encode(std::uint64_t value, std::size_t size, std::uint8_t* out) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
  }
  // The error lines go through a logger made for the occasion: a failing
  // write is rare, and the serializer keeps no logger of its own.
  void LogOverflow(const char* lead, std::size_t size) const {
    ara_common::logging::AraComLogger logger("vcso", "Logger for SOME/IP libraries", "RootSerializer");
    logger.LogError("PushBack", 62, [this, lead, size](ara::log::LogStream& s) {
      s << lead << "Length field overflow during serialization. Current size = " << current_size_
        << ", size to push = " << size << ", maximum size = " << maximum_size_;
    });
  }
};

// Writes a SOME/IP header in front of its root serializer's bytes; the
// length field is patched when the serializer is closed.
class SomeIpHeaderSerializer : public RootSerializer {
 public:
  SomeIpHeaderSerializer(const ara_common::logging::AraComLogger& logger, ara_common::memory::MemoryBufferPtr buffer,
                         const SomeIpMessageHeader& header)
      : RootSerializer(std::move(buffer)), logger_(logger), header_start_(current_size_) {
    PushBack(header.service_id_, 2);
    PushBack(header.method_id_, 2);
    length_position_ = current_size_;
    PushBack(header.length_, 4);
    PushBack(header.client_id_, 2);
    PushBack(header.session_id_, 2);
    PushBack(header.protocol_version_, 1);
    PushBack(header.interface_version_, 1);
    PushBack(header.message_type_, 1);
    PushBack(header.return_code_, 1);
    // What follows the header must fit the 32-bit length field.
    saved_maximum_size_ = maximum_size_;
    const std::uint64_t limit = header_start_ + kHeaderLengthCovered + 0xFFFFFFFFull;
    if (limit < maximum_size_) maximum_size_ = limit;
  }

  // Patches the length, restores the maximum size and hands the buffer back
  // with `status` when it is not 0, else the serializer's own status.
  std::pair<ara_common::memory::MemoryBufferPtr, SerializerStatus> CloseRootSerializer(SerializerStatus status) {
    const std::uint64_t length = current_size_ - header_start_ - 8;
    Push(static_cast<std::uint32_t>(length), length_position_, 4);
    maximum_size_ = saved_maximum_size_;
    closed_ = true;
    const SerializerStatus result = status != kSerializationOk ? status : status_;
    logger_.LogDebug("CloseRootSerializer", 140, [result](ara::log::LogStream& s) {
      s << "Header and root serializer closed. Serialization status: 0x" << ara_common::logging::Hex(result);
    });
    return {std::move(buffer_), result};
  }

 private:
  const ara_common::logging::AraComLogger& logger_;
  std::uint64_t header_start_;
  std::uint64_t length_position_ = 0;
  std::uint64_t saved_maximum_size_ = 0;
};

// The base of a generated request serializer: a SOME/IP header serializer
// whose buffer is released with it unless it was closed.
template <typename HeaderSerializer>
class SerializerBase : public HeaderSerializer {
 public:
  using HeaderSerializer::HeaderSerializer;
  ~SerializerBase() override = default;
};

}  // namespace serialization
}  // namespace someip
}  // namespace someip_posix_common
