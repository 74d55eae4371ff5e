// A WMA stream as a RIFF/WAVE file, as ffmpeg's wav muxer writes one: the
// format block with its 18 bytes of extra data (valid bits, channel mask,
// two reserved words of which the second carries the advanced options 2,
// the encode options and the advanced options) and the block-aligned
// packets in the data chunk. Shared by our stream writers.
#pragma once

#include <cstdint>
#include <vector>

#include "wma_format.h"

namespace wma_wave_file {

inline void PutU16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>((x >> 8) & 0xFF));
}

inline void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  PutU16(v, x & 0xFFFF);
  PutU16(v, x >> 16);
}

inline void PutTag(std::vector<uint8_t>& v, const char* tag) { v.insert(v.end(), tag, tag + 4); }

inline std::vector<uint8_t> Write(const WmaFormat& format, const std::vector<uint8_t>& packets) {
  std::vector<uint8_t> fmt;
  PutU16(fmt, format.formatTag);
  PutU16(fmt, format.channels);
  PutU32(fmt, format.sampleRate);
  PutU32(fmt, format.bytesPerSecond);
  PutU16(fmt, format.blockAlign);
  PutU16(fmt, format.bitsPerSample);
  PutU16(fmt, 18);
  PutU16(fmt, format.bitsPerSample);
  PutU32(fmt, format.channelMask);
  PutU32(fmt, 0);
  PutU32(fmt, format.advancedOptions2);
  PutU16(fmt, format.encodeOptions);
  PutU16(fmt, format.advancedOptions);

  std::vector<uint8_t> wav;
  PutTag(wav, "RIFF");
  PutU32(wav, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + packets.size()));
  PutTag(wav, "WAVE");
  PutTag(wav, "fmt ");
  PutU32(wav, static_cast<uint32_t>(fmt.size()));
  wav.insert(wav.end(), fmt.begin(), fmt.end());
  PutTag(wav, "data");
  PutU32(wav, static_cast<uint32_t>(packets.size()));
  wav.insert(wav.end(), packets.begin(), packets.end());
  return wav;
}

}  // namespace wma_wave_file
