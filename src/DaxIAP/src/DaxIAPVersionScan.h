#ifndef DAX_IAP_VERSION_SCAN_H
#define DAX_IAP_VERSION_SCAN_H

#include "DaxChunk.h"
#include "DaxTypes.h"

/// The byte scan of the version detector: collects what the Apple device
/// sends after a probe and finds the first reply that tells the protocol.
/// A reply may arrive in pieces and after any garbage; bytes that cannot
/// start a reply are dropped, so that what is kept stays bounded by one
/// packet's length. A packet begun before the latest probe whose bytes have
/// not all come by then is abandoned: the scan resumes one byte after its
/// start, so that one stray header (55 00 FF FF claims 65535 bytes) does
/// not hide the answers to later probes. Used by one thread (the detection
/// thread).
class DaxIAPVersionScan {
 public:
  /// Adds length received bytes and scans; probe is the number of probes
  /// sent so far (a packet still incomplete from an earlier probe is
  /// abandoned first). 0 with *version 1 (iAP1: an acknowledgement with
  /// status 4 or a RequestIdentify) or 2 (iAP2: the echo of the probe or a
  /// link packet); 39 when no reply is complete yet; 12 when memory runs out.
  VelmoraError Feed(const uint8_t* bytes, uint32_t length, uint32_t probe, int32_t* version);
  /// Bytes kept for the next Feed.
  uint32_t Pending() const { return m_chunk.length(); }

  /// 0 iAP1 reply, 1 the iAP2 device's echo, 38 no detection reply, 39
  /// more bytes needed, another decoder error (12 no memory).
  static VelmoraError DetectIAP1(const void* owner, const uint8_t* bytes, size_t n);
  /// 0 for one valid iAP2 link packet, 39 more bytes needed, another error.
  static VelmoraError DetectIAP2(const void* owner, const uint8_t* bytes, size_t n);

 private:
  DaxChunk m_chunk;
  /// The probe count of the last Feed, and how many of the kept bytes
  /// (from the front) arrived before that probe went out.
  uint32_t m_probe = 0;
  uint32_t m_earlier = 0;
};

#endif  // DAX_IAP_VERSION_SCAN_H
