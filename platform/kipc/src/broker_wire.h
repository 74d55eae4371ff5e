// The broker's wire format, shared by kipc_broker and the device calls.
//
// A connection's first message registers the id it reads for: 8 bytes, little
// endian (0: the connection only sends); the broker answers with a result.
// Every further message from a peer is one packet: u64 source, u64
// destination, u32 length, u32 zero, then the payload, little endian; the
// broker answers each with a result. A result is a 4-byte little-endian
// signed number: negative refused, else accepted (for a packet: the number
// of readers it reached). Packets the broker delivers to
// a reader have the packet form (24-byte header), so they are never confused
// with a 4-byte result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kipc_wire {

constexpr size_t kHeaderSize = 24;
constexpr size_t kResultSize = 4;
constexpr size_t kRegisterSize = 8;
// Largest message: a header and the largest buffer the driver knows.
constexpr size_t kMaxMessage = kHeaderSize + 27136;

struct Header {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t len = 0;
};

void PutU32(unsigned char* out, uint32_t value);
void PutU64(unsigned char* out, uint64_t value);
uint32_t GetU32(const unsigned char* in);
uint64_t GetU64(const unsigned char* in);

void PutHeader(unsigned char* out, const Header& header);
// False when the message is shorter than a header or its length word does not
// match the bytes that follow.
bool GetHeader(const unsigned char* in, size_t size, Header* header);

// "KIPC_BROKER_SOCKET" or the default path.
std::string BrokerSocketPath();

}  // namespace kipc_wire
