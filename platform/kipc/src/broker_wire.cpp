/*
 * Converts integers and packet headers to and from bytes by shifting, so the order is little
 * endian on any host and buffers need no alignment.
 */
#include "broker_wire.h"

#include <cstdlib>

namespace kipc_wire {

void PutU32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutU64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetU32(const unsigned char* in) {
  uint32_t value = 0;
  // Starts at the highest byte: 01 02 00 00 gives 0x0201, 513.
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

uint64_t GetU64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

void PutHeader(unsigned char* out, const Header& header) {
  PutU64(out, header.src);
  PutU64(out + 8, header.dst);
  PutU32(out + 16, header.len);
  PutU32(out + 20, 0);
}

bool GetHeader(const unsigned char* in, size_t size, Header* header) {
  // Must come first: the unsigned subtraction below would wrap for a shorter message.
  if (size < kHeaderSize) return false;
  header->src = GetU64(in);
  header->dst = GetU64(in + 8);
  header->len = GetU32(in + 16);
  // The fields are already filled in when this fails; a 30-byte message needs len 6.
  return header->len == size - kHeaderSize;
}

std::string BrokerSocketPath() {
  const char* path = std::getenv("KIPC_BROKER_SOCKET");
  return (path != nullptr && *path != '\0') ? path : "/tmp/kipc/broker.sock";
}

}  // namespace kipc_wire
