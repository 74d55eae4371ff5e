#ifndef DAX_IAP2_LINK_FRAMER_H
#define DAX_IAP2_LINK_FRAMER_H

#include <stddef.h>
#include <stdint.h>

#include "DaxChunk.h"
#include "DaxIAP2Packet.h"

/// Cuts iAP2 link packets out of the byte stream the transport delivers in
/// pieces of any size: bytes before a start of packet are skipped (logged),
/// a packet that does not check costs its first byte, and a packet cut
/// short waits for the next bytes. Used by the link's receive thread alone;
/// no lock of its own.
///
/// Memory stays bounded: bytes without a start of packet are kept only up
/// to 64 KiB while a start may still come, so the accumulator holds at most
/// about one packet (65,535 bytes) plus the last read.
class DaxIAP2LinkFramer {
 public:
  /// owner names the link in log lines.
  explicit DaxIAP2LinkFramer(const void* owner = nullptr) : m_owner(owner) {}
  void SetOwner(const void* owner) { m_owner = owner; }

  /// Appends bytes read from the transport: 0, or 12 (logged).
  VelmoraError Append(const uint8_t* data, size_t length);
  /// Takes the next packet: 0 with *packet a new packet (the caller's
  /// reference) and *skipped the bytes dropped before it; 39 when more
  /// bytes are needed (nothing of a possible packet is dropped); 38 when
  /// the bytes at the front are no packet (the caller drops one byte with
  /// DropOne and asks again); 12 without memory.
  VelmoraError Next(DaxIAP2Packet** packet, size_t* skipped);
  /// Drops the first buffered byte.
  void DropOne() { m_bytes.Consume(1); }
  /// Bytes buffered.
  uint32_t Buffered() const { return m_bytes.length(); }
  /// Drops everything.
  void Clear() { m_bytes.clear(); }

 private:
  void Skip(uint32_t count);

  const void* m_owner;
  DaxChunk m_bytes;
};

#endif  // DAX_IAP2_LINK_FRAMER_H
