// The 16-byte SOME/IP header: its fields, and its reading and writing in
// network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace someip_posix_common {
namespace someip {

constexpr std::size_t kHeaderSize = 16;
// Bytes of the header that the length field counts (request id to return code).
constexpr std::uint32_t kHeaderLengthCovered = 8;
constexpr std::uint8_t kProtocolVersion = 1;

enum MessageType : std::uint8_t {
  kRequest = 0x00,
  kRequestNoReturn = 0x01,
  kNotification = 0x02,
  kResponse = 0x80,
  kError = 0x81,
};

struct SomeIpMessageHeader {
  std::uint16_t service_id_ = 0;
  std::uint16_t method_id_ = 0;
  std::uint32_t length_ = 0;
  std::uint16_t client_id_ = 0;
  std::uint16_t session_id_ = 0;
  std::uint8_t protocol_version_ = kProtocolVersion;
  std::uint8_t interface_version_ = 0;
  std::uint8_t message_type_ = 0;
  std::uint8_t return_code_ = 0;
};

// Reads a header from `size` bytes; false when fewer than 16 are given.
inline bool ReadHeader(const std::uint8_t* bytes, std::size_t size, SomeIpMessageHeader& header) {
  if (size < kHeaderSize) return false;
  header.service_id_ = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  header.method_id_ = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
  header.length_ = static_cast<std::uint32_t>(bytes[4]) << 24 | static_cast<std::uint32_t>(bytes[5]) << 16 |
                   static_cast<std::uint32_t>(bytes[6]) << 8 | bytes[7];
  header.client_id_ = static_cast<std::uint16_t>(bytes[8] << 8 | bytes[9]);
  header.session_id_ = static_cast<std::uint16_t>(bytes[10] << 8 | bytes[11]);
  header.protocol_version_ = bytes[12];
  header.interface_version_ = bytes[13];
  header.message_type_ = bytes[14];
  header.return_code_ = bytes[15];
  return true;
}

// Whether the header's length field agrees with a message of `size` bytes.
inline bool LengthMatches(const SomeIpMessageHeader& header, std::size_t size) {
  return size >= kHeaderSize && header.length_ >= kHeaderLengthCovered &&
         static_cast<std::uint64_t>(header.length_) + 8 == size;
}

// Writes the 16 header bytes into `out`.
inline void WriteHeader(const SomeIpMessageHeader& header, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(header.service_id_ >> 8);
  out[1] = static_cast<std::uint8_t>(header.service_id_);
  out[2] = static_cast<std::uint8_t>(header.method_id_ >> 8);
  out[3] = static_cast<std::uint8_t>(header.method_id_);
  out[4] = static_cast<std::uint8_t>(header.length_ >> 24);
  out[5] = static_cast<std::uint8_t>(header.length_ >> 16);
  out[6] = static_cast<std::uint8_t>(header.length_ >> 8);
  out[7] = static_cast<std::uint8_t>(header.length_);
  out[8] = static_cast<std::uint8_t>(header.client_id_ >> 8);
  out[9] = static_cast<std::uint8_t>(header.client_id_);
  out[10] = static_cast<std::uint8_t>(header.session_id_ >> 8);
  out[11] = static_cast<std::uint8_t>(header.session_id_);
  out[12] = header.protocol_version_;
  out[13] = header.interface_version_;
  out[14] = header.message_type_;
  out[15] = header.return_code_;
}

}  // namespace someip
}  // namespace someip_posix_common
