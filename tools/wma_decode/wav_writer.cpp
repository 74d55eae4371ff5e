/*
 * Writes 16-bit PCM behind a 44-byte RIFF/WAVE header. Open writes the header with a data size of
 * 0 to hold its place, Write appends and counts the bytes, and Close writes the header again with
 * the final size. Opening again or destroying the writer closes the current file first, so its
 * sizes are filled in as well.
 */
#include "wav_writer.h"

#include <cstring>

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFFu);
  Put16(p + 2, v >> 16);
}

// A RIFF chunk's size is 32 bits: longer PCM is cut there.
const uint64_t kLargestData = 0xFFFFFFFFull - 36;

}  // namespace

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, uint32_t rate, uint32_t channels) {
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  data_bytes_ = 0;
  return WriteHeader();
}

// Moves to the start of the file and leaves the position behind the header, where the PCM begins
// after Open.
bool WavWriter::WriteHeader() {
  uint8_t h[44];
  const uint32_t data = static_cast<uint32_t>(data_bytes_ > kLargestData ? kLargestData : data_bytes_);
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);  // linear PCM
  Put16(h + 22, channels_);
  Put32(h + 24, rate_);
  Put32(h + 28, rate_ * channels_ * 2);
  Put16(h + 32, channels_ * 2);
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data);
  return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof(h), file_) == sizeof(h);
}

bool WavWriter::Write(const void* data, size_t bytes) {
  if (!file_) return false;
  if (bytes && std::fwrite(data, 1, bytes, file_) != bytes) return false;
  data_bytes_ += bytes;
  return true;
}

bool WavWriter::Close() {
  if (!file_) return true;
  bool ok = WriteHeader();
  // fclose stands first in the expression so that the file is closed even when the header could
  // not be written.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}
