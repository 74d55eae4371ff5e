#ifndef WMA_STREAM_FILE_H
#define WMA_STREAM_FILE_H

// WmaStreamFile: a WMA stream as a file holds it: the WAVE format block and
// the stream's packets of block-align bytes, each with the time the file
// gives it. Two containers are read:
//
// - RIFF/WAVE (what `ffmpeg -f wav` writes): the "fmt " chunk is the format
//   block, the "data" chunk the packets back to back;
// - ASF (what `ffmpeg -f asf` writes): the format block is the type-specific
//   data of the first audio stream's properties, the packets are that
//   stream's media objects, taken from the data packets' payloads (single or
//   multiple payloads, any length types; audio spread with a span of 1).
//
// Every count and length of the file is checked against what the file holds:
// a bad file gives false and an error text, never a read outside the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class WmaStreamFile {
 public:
  // Reads the file at path. False with error() set when it cannot be read or
  // is neither container, or is damaged.
  bool Open(const std::string& path);
  // The same on bytes in memory (tests and fuzz targets).
  bool Parse(const uint8_t* data, size_t size);

  const std::string& error() const { return error_; }
  // "RIFF/WAVE" or "ASF".
  const char* container() const { return asf_ ? "ASF" : "RIFF/WAVE"; }
  // The WAVE format block as the file holds it (at least 16 bytes).
  const std::vector<uint8_t>& format_block() const { return format_; }
  // Bytes per packet: the format block's block align (may be 0: no packets).
  uint32_t block_align() const { return block_align_; }
  // Whole packets of the stream.
  size_t packet_count() const { return block_align_ ? payload_.size() / block_align_ : 0; }
  // Packet i (block_align() bytes; the packets lie back to back).
  const uint8_t* packet(size_t i) const { return payload_.data() + i * block_align_; }
  // Time of packet i in milliseconds from the stream's start: ASF's
  // presentation time of the media object it begins (less the preroll), or
  // from its position and the format's bytes per second (RIFF/WAVE, and ASF
  // packets inside an object).
  int64_t packet_time_ms(size_t i) const;
  // Bytes of the stream after its last whole packet, left out.
  size_t trailing_bytes() const { return trailing_; }
  // ASF only: data packets of the file and their size in bytes.
  uint64_t asf_data_packets() const { return asf_packets_; }
  uint32_t asf_packet_size() const { return asf_packet_size_; }

 private:
  bool Fail(const std::string& text);
  bool ParseRiff(const uint8_t* data, size_t size);
  bool ParseAsf(const uint8_t* data, size_t size);
  bool ParseAsfHeader(const uint8_t* data, size_t size);
  bool ParseAsfDataPacket(const uint8_t* data, size_t size, uint64_t index);
  bool AddAsfPayload(uint32_t object, uint32_t offset, uint32_t object_size, int64_t time_ms, const uint8_t* data,
                     size_t length);
  bool FinishAsfObject();
  void CutPackets();

  std::string error_;
  bool asf_ = false;
  std::vector<uint8_t> format_;
  uint32_t block_align_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<int64_t> times_;
  size_t trailing_ = 0;

  // ASF reading state.
  uint32_t asf_stream_ = 0;
  uint32_t asf_packet_size_ = 0;
  uint64_t asf_packets_ = 0;
  uint64_t asf_preroll_ms_ = 0;
  bool asf_object_open_ = false;
  uint32_t asf_object_number_ = 0;
  uint32_t asf_object_size_ = 0;
  int64_t asf_object_time_ = -1;
  std::vector<uint8_t> asf_object_;
};

#endif  // WMA_STREAM_FILE_H
