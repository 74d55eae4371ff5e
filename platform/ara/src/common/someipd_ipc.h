// Frames between an application and someipd_posix on the daemon's Unix
// socket (SOCK_SEQPACKET: one frame per packet). docs/someip-runtime.md
// describes them. Every number is big-endian; a SOME/IP message travels as
// its exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace someipd_ipc {

enum FrameType : std::uint8_t {
  kRequestClientId = 1,     // app: seq u32 [, the id held before a reconnect u16]
  kClientIdAnswer = 2,      // daemon: seq u32, code u32, client id u16
  kFindService = 3,         // app: seq u32, service u16, instance u16 (0xFFFF any)
  kFindServiceAnswer = 4,   // daemon: seq u32, code u32, count u16, instance u16 * count
  kSubscribe = 5,           // app: service u16, instance u16, event u16
  kUnsubscribe = 6,         // app: service u16, instance u16, event u16
  kSubscriptionState = 7,   // daemon: service u16, instance u16, event u16, state u8
  kMessage = 8,             // both: instance u16, SOME/IP message bytes
  kServiceUpdate = 9,       // daemon: service u16, instance u16, offered u8
  kReleaseClientId = 10,    // app: client id u16
};

// Result codes of the daemon's answers.
constexpr std::uint32_t kResultOk = 0;
constexpr std::uint32_t kResultBackendNotAvailable = 8;
constexpr std::uint32_t kResultAccessDenied = 0x80000003;
// A client id request when every id is held (or a held id asked for again
// that another application holds now).
constexpr std::uint32_t kResultNoClientIdFree = 0x80000004;

constexpr std::uint16_t kAnyInstance = 0xFFFF;
// Room for a frame's own fields in front of a SOME/IP message.
constexpr std::size_t kMessageFrameOverhead = 3;

class FrameWriter {
 public:
  // `expected_size`: room taken at once, so that a frame of that size is
  // built without growing.
  explicit FrameWriter(FrameType type, std::size_t expected_size = 16) {
    bytes_.reserve(expected_size);
    bytes_.push_back(type);
  }
  FrameWriter& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  FrameWriter& U16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  FrameWriter& U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    return U16(static_cast<std::uint16_t>(v));
  }
  FrameWriter& Bytes(const std::uint8_t* data, std::size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const& { return bytes_; }
  // The frame itself, taken from a writer that is not used any more.
  std::vector<std::uint8_t> bytes() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a frame's fields; every read checks the frame's length.
class FrameReader {
 public:
  FrameReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool U8(std::uint8_t& v) {
    if (size_ - offset_ < 1) return false;
    v = data_[offset_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (size_ - offset_ < 2) return false;
    v = static_cast<std::uint16_t>(data_[offset_] << 8 | data_[offset_ + 1]);
    offset_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    // Both reads succeed once four bytes are there; the zeros only spare
    // the optimiser a path it cannot rule out when this is inlined.
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    if (size_ - offset_ < 4) return false;
    U16(high);
    U16(low);
    v = static_cast<std::uint32_t>(high) << 16 | low;
    return true;
  }
  const std::uint8_t* Rest() const { return data_ + offset_; }
  std::size_t RestSize() const { return size_ - offset_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace someipd_ipc
