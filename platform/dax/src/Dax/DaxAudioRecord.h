#ifndef DAX_AUDIO_RECORD_H
#define DAX_AUDIO_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "DaxTransport.h"

// The in-band format of an accessory port's audio channel (docs/guides/iap-fake-apple-device.md, "The
// audio channel of an accessory port"): a sequence of records, each an
// 8-byte header (type byte, three zero bytes, payload length as a 32-bit
// little-endian value) and its payload.

/// Record types.
enum : uint8_t {
  kDaxAudioRecordParams = 1,         ///< 24 bytes: ctli_audio_params, six 32-bit little-endian values
  kDaxAudioRecordSamples = 2,        ///< 1 to kDaxAudioMaxSamples bytes of audio
  kDaxAudioRecordDiscontinuity = 3,  ///< no payload
  kDaxAudioRecordShutdown = 4,       ///< no payload: the device ended its audio
};

constexpr size_t kDaxAudioHeaderBytes = 8;
constexpr size_t kDaxAudioParamsBytes = 24;
/// Largest samples payload: a record is a burst of audio, not a file.
constexpr uint32_t kDaxAudioMaxSamples = 1u << 20;

/// A decoded record header.
struct DaxAudioRecordHeader {
  uint8_t type;
  uint32_t length;
};

/// Decodes the 8 header bytes: 0, or 38 for an unknown type, non-zero
/// reserved bytes or a length the type cannot have.
VelmoraError DaxAudioDecodeHeader(const uint8_t* bytes, DaxAudioRecordHeader* header);
/// Decodes the 24 payload bytes of a parameters record.
void DaxAudioDecodeParams(const uint8_t* bytes, ctli_audio_params* params);
/// Writes the header and payload of a parameters record (32 bytes).
void DaxAudioEncodeParams(const ctli_audio_params& params, uint8_t* bytes);

#endif  // DAX_AUDIO_RECORD_H
