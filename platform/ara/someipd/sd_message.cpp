/*
 * Converts SOME/IP service discovery datagrams to and from SdMessage structures. Parsing walks the
 * datagram once, from the header through flags, entries and options, checking each length before
 * reading what it covers; only then can it test the option indexes that the entries carry.
 * Building lays out the same sections in the same order and puts the header in front last, when
 * the body size is known. An entry refers to its options by position, so both directions depend on
 * option order being kept.
 */
#include "sd_message.h"

#include <algorithm>

namespace someipd {
namespace {

// The byte readers do no bounds check; callers must have established that the 2 or 4 bytes are
// there.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace

// Fills `message` as it goes, so after a false result it may hold a mix of new and earlier content
// and only `error` is meaningful.
bool ParseSdMessage(const std::uint8_t* data, std::size_t size, SdMessage& message, std::string& error) {
  using namespace someip_posix_common::someip;
  if (!ReadHeader(data, size, message.header)) {
    error = "shorter than a SOME/IP header";
    return false;
  }
  // The match must be exact: a 56-byte datagram needs a length field of 48. A datagram with a
  // second message behind the first is therefore rejected.
  if (!LengthMatches(message.header, size)) {
    error = "length field disagrees with the datagram";
    return false;
  }
  if (message.header.service_id_ != kSdServiceId || message.header.method_id_ != kSdMethodId ||
      message.header.message_type_ != kNotification) {
    error = "not a SOME/IP-SD message";
    return false;
  }
  const std::uint8_t* p = data + kHeaderSize;
  std::size_t left = size - kHeaderSize;
  if (left < 8) {
    error = "SD payload shorter than its flags and entries length";
    return false;
  }
  message.flags = p[0];
  std::uint32_t entries_length = Be32(p + 4);
  p += 8;
  left -= 8;
  // The loop below reads 16 bytes per step with no check of its own, so the length has to fit and
  // be a whole number of entries.
  if (entries_length > left || entries_length % 16 != 0) {
    error = "entries length out of bounds";
    return false;
  }
  message.entries.clear();
  for (std::uint32_t offset = 0; offset < entries_length; offset += 16) {
    const std::uint8_t* e = p + offset;
    SdEntry entry;
    entry.type = e[0];
    entry.index1 = e[1];
    entry.index2 = e[2];
    // One byte holds the sizes of both option runs: 0x21 means two options from index1 and one
    // from index2.
    entry.count1 = static_cast<std::uint8_t>(e[3] >> 4);
    entry.count2 = static_cast<std::uint8_t>(e[3] & 0x0F);
    entry.service = Be16(e + 4);
    entry.instance = Be16(e + 6);
    entry.major = e[8];
    entry.ttl = static_cast<std::uint32_t>(e[9]) << 16 | static_cast<std::uint32_t>(e[10]) << 8 | e[11];
    // The last four bytes of an entry depend on its kind: a 4-bit counter and an eventgroup id, or
    // a 32-bit minor version.
    if (entry.IsEventgroupEntry()) {
      entry.counter = static_cast<std::uint8_t>(e[13] & 0x0F);
      entry.eventgroup = Be16(e + 14);
    } else {
      entry.minor = Be32(e + 12);
    }
    message.entries.push_back(entry);
  }
  p += entries_length;
  left -= entries_length;
  if (left < 4) {
    error = "options length missing";
    return false;
  }
  std::uint32_t options_length = Be32(p);
  p += 4;
  left -= 4;
  // Only an overlong options length is an error; bytes left behind the options are ignored.
  if (options_length > left) {
    error = "options length out of bounds";
    return false;
  }
  message.options.clear();
  for (std::uint32_t offset = 0; offset < options_length;) {
    if (options_length - offset < 3) {
      error = "truncated option header";
      return false;
    }
    const std::uint8_t* o = p + offset;
    // An option takes 3 + length bytes, since the length leaves out its own two bytes and the
    // type. An IPv4 endpoint has length 9 and takes 12.
    std::uint16_t length = Be16(o);  // bytes after the type field
    if (length < 1 || options_length - offset - 3 < static_cast<std::uint32_t>(length - 1) + 1) {
      error = "truncated option";
      return false;
    }
    SdOption option;
    option.type = o[2];
    if (option.type == 0x04) {  // IPv4 endpoint: reserved, address, reserved, protocol, port
      if (length != 9) {
        error = "IPv4 endpoint option of wrong length";
        return false;
      }
      option.is_ipv4_endpoint = true;
      option.endpoint.address = Be32(o + 4);
      option.endpoint.protocol = o[9];
      option.endpoint.port = Be16(o + 10);
    }
    // Options of other types are stored too, without an endpoint; dropping them would shift the
    // positions that entries refer to.
    message.options.push_back(option);
    offset += 3u + length;
  }
  // Has to wait until the options are counted, as they follow the entries. An entry with index1 1
  // and count1 2 needs at least three options.
  for (const SdEntry& entry : message.entries) {
    if (static_cast<std::size_t>(entry.index1) + entry.count1 > message.options.size() ||
        static_cast<std::size_t>(entry.index2) + entry.count2 > message.options.size()) {
      error = "entry names options that are not there";
      return false;
    }
  }
  return true;
}

// Searches the first run, then the second, and takes the first IPv4 endpoint whatever its
// protocol. `endpoint` is left untouched when there is none.
bool FindEndpoint(const SdMessage& message, const SdEntry& entry, SdEndpoint& endpoint) {
  for (int run = 0; run < 2; ++run) {
    std::size_t first = run == 0 ? entry.index1 : entry.index2;
    std::size_t count = run == 0 ? entry.count1 : entry.count2;
    for (std::size_t i = first; i < first + count && i < message.options.size(); ++i) {
      if (message.options[i].is_ipv4_endpoint) {
        endpoint = message.options[i].endpoint;
        return true;
      }
    }
  }
  return false;
}

// The entries' indexes must already refer to positions in `options`; they are written as given,
// without a check.
std::vector<std::uint8_t> BuildSdMessage(std::uint16_t session_id, std::uint8_t flags,
                                         const std::vector<SdEntry>& entries, const std::vector<SdEndpoint>& options) {
  using namespace someip_posix_common::someip;
  std::vector<std::uint8_t> body;
  body.push_back(flags);
  body.push_back(0);
  body.push_back(0);
  body.push_back(0);
  Put32(body, static_cast<std::uint32_t>(entries.size() * 16));
  for (const SdEntry& entry : entries) {
    body.push_back(entry.type);
    body.push_back(entry.index1);
    body.push_back(entry.index2);
    // Each count has four bits, so a run can name at most 15 options; higher bits are cut off.
    body.push_back(static_cast<std::uint8_t>(entry.count1 << 4 | (entry.count2 & 0x0F)));
    Put16(body, entry.service);
    Put16(body, entry.instance);
    body.push_back(entry.major);
    // The ttl travels in 24 bits, and the top byte of the 32-bit field is dropped.
    body.push_back(static_cast<std::uint8_t>(entry.ttl >> 16));
    body.push_back(static_cast<std::uint8_t>(entry.ttl >> 8));
    body.push_back(static_cast<std::uint8_t>(entry.ttl));
    if (entry.IsEventgroupEntry()) {
      body.push_back(0);
      body.push_back(static_cast<std::uint8_t>(entry.counter & 0x0F));
      Put16(body, entry.eventgroup);
    } else {
      Put32(body, entry.minor);
    }
  }
  Put32(body, static_cast<std::uint32_t>(options.size() * 12));
  for (const SdEndpoint& endpoint : options) {
    // Counts what follows the type: reserved byte, address (4), reserved byte, protocol and port
    // (2), which makes 9.
    Put16(body, 9);
    body.push_back(0x04);
    body.push_back(0);
    Put32(body, endpoint.address);
    body.push_back(0);
    body.push_back(endpoint.protocol);
    Put16(body, endpoint.port);
  }
  SomeIpMessageHeader header;
  header.service_id_ = kSdServiceId;
  header.method_id_ = kSdMethodId;
  // With one entry and one option the body is 8 + 16 + 4 + 12 = 40 bytes, the length 48 and the
  // datagram 56, as LengthMatches expects.
  header.length_ = static_cast<std::uint32_t>(body.size() + kHeaderLengthCovered);
  header.client_id_ = 0;
  header.session_id_ = session_id;
  header.protocol_version_ = kProtocolVersion;
  header.interface_version_ = 1;
  header.message_type_ = kNotification;
  header.return_code_ = 0;
  std::vector<std::uint8_t> out(kHeaderSize + body.size());
  WriteHeader(header, out.data());
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

}  // namespace someipd
