// SOME/IP-SD messages: parsing a received datagram (every length, entry and
// option checked against the datagram) and building the daemon's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "someip_posix_common/someip/someip_message_header.h"

namespace someipd {

constexpr std::uint16_t kSdServiceId = 0xFFFF;
constexpr std::uint16_t kSdMethodId = 0x8100;
constexpr std::uint8_t kSdFlagReboot = 0x80;
constexpr std::uint8_t kSdFlagUnicast = 0x40;

enum SdEntryType : std::uint8_t {
  kFindService = 0x00,
  kOfferService = 0x01,
  kSubscribeEventgroup = 0x06,
  kSubscribeEventgroupAck = 0x07,
};

struct SdEndpoint {
  std::uint32_t address = 0;  // host order
  std::uint8_t protocol = 0;  // 0x11 UDP, 0x06 TCP
  std::uint16_t port = 0;
};

struct SdEntry {
  std::uint8_t type = 0;
  std::uint8_t index1 = 0;
  std::uint8_t index2 = 0;
  std::uint8_t count1 = 0;
  std::uint8_t count2 = 0;
  std::uint16_t service = 0;
  std::uint16_t instance = 0;
  std::uint8_t major = 0;
  std::uint32_t ttl = 0;    // 24 bits
  std::uint32_t minor = 0;  // service entries
  std::uint8_t counter = 0;        // eventgroup entries
  std::uint16_t eventgroup = 0;    // eventgroup entries
  bool IsEventgroupEntry() const { return type >= 0x04; }
};

struct SdOption {
  std::uint8_t type = 0;
  bool is_ipv4_endpoint = false;
  SdEndpoint endpoint;
};

struct SdMessage {
  someip_posix_common::someip::SomeIpMessageHeader header;
  std::uint8_t flags = 0;
  std::vector<SdEntry> entries;
  std::vector<SdOption> options;
};

// Parses one datagram; false with `error` set when anything in it is out of
// bounds or not an SD message.
bool ParseSdMessage(const std::uint8_t* data, std::size_t size, SdMessage& message, std::string& error);

// The first IPv4 endpoint option of the entry's option runs.
bool FindEndpoint(const SdMessage& message, const SdEntry& entry, SdEndpoint& endpoint);

// Builds an SD datagram with the given entries, each of which names the
// options at its index1/count1.
std::vector<std::uint8_t> BuildSdMessage(std::uint16_t session_id, std::uint8_t flags,
                                         const std::vector<SdEntry>& entries, const std::vector<SdEndpoint>& options);

}  // namespace someipd
