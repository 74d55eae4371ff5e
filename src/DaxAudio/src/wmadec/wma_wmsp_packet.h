#ifndef WMA_WMSP_PACKET_H
#define WMA_WMSP_PACKET_H

// WMA Voice packet syntax that needs no decoder state: the packet header
// and the check that a superframe is complete in the bits collected so far.
// Both read MSB-first bits through the voice bit reader and never past the
// bit count they are given.

#include <stdint.h>

struct WmspSetup;

struct WmspPacketHeader {
  uint8_t sequence;          // 4 bits
  uint8_t residualLsps;      // 1 bit
  uint32_t superframes;      // superframes that start in this packet
  uint32_t spilloverBits;    // bits that finish the previous packet's superframe
  int32_t headerBits;        // bits the header took
};

// Reads the header at the start of a packet of bytes bytes: sequence,
// residual-LSP flag, the superframe count (6 bits; 63 adds the next 6-bit
// count, repeatedly) and the spill-over count of spilloverWidth bits.
// WMA_E_FAIL when the header does not fit the packet.
int32_t wma_voice_read_packet_header(const uint8_t* packet, uint32_t bytes, int32_t spilloverWidth,
                                     WmspPacketHeader* header);

// Whether a packet's sequence number follows the last one (modulo 16).
inline bool wma_voice_in_sequence(uint8_t last, uint8_t sequence) { return ((last + 1) & 15) == (sequence & 15); }

struct WmspSuperframeInfo {
  int32_t samples;       // 480, or the count the superframe carries
  int32_t dataBits;      // the superframe without its end flag and extra bits
  int32_t totalBits;     // what the packet position moves past
  int16_t descriptors[3];
};

// Checks the superframe at the start of buffer (bits valid bits) against the
// stream's set-up: 0 when it is complete (info filled), WMA_E_NEED_INPUT when
// more bits are needed, WMA_E_FAIL for a sample count above 480 or a
// frame-type code without descriptor.
int32_t wma_voice_check_superframe(const uint8_t* buffer, int32_t bits, const WmspSetup* setup,
                                   int32_t residualLsps, WmspSuperframeInfo* info);

#endif  // WMA_WMSP_PACKET_H
