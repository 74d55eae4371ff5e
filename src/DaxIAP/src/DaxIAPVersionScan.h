#ifndef DAX_IAP_VERSION_SCAN_H
#define DAX_IAP_VERSION_SCAN_H

#include "DaxChunk.h"
#include "DaxTypes.h"

/// The byte scan of the version detector: collects what the Apple device
/// sends after a probe and finds the first reply that tells the protocol.
/// A reply may arrive in pieces and after any garbage; bytes that cannot
/// start a reply are dropped, so that what is kept stays bounded by one
/// packet's length. Used by one thread (the detection thread).
class DaxIAPVersionScan {
 public:
  /// Adds length received bytes and scans: 0 with *version 1 (iAP1: an
  /// acknowledgement with status 4 or a RequestIdentify) or 2 (iAP2: the
  /// echo of the probe or a link packet); 39 when no reply is complete yet;
  /// 12 when memory runs out.
  VelmoraError Feed(const uint8_t* bytes, uint32_t length, int32_t* version);
  /// Bytes kept for the next Feed.
  uint32_t Pending() const { return m_chunk.length(); }

  /// 0 iAP1 reply, 1 the iAP2 device's echo, 38 no detection reply, 39
  /// more bytes needed, another decoder error (12 no memory).
  static VelmoraError DetectIAP1(const void* owner, const uint8_t* bytes, size_t n);
  /// 0 for one valid iAP2 link packet, 39 more bytes needed, another error.
  static VelmoraError DetectIAP2(const void* owner, const uint8_t* bytes, size_t n);

 private:
  DaxChunk m_chunk;
};

#endif  // DAX_IAP_VERSION_SCAN_H
