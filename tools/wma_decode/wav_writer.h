#ifndef WAV_WRITER_H
#define WAV_WRITER_H

// WavWriter: interleaved 16-bit PCM into a RIFF/WAVE file. The header's
// sizes are written at Close, when the length is known.

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter {
 public:
  ~WavWriter();
  // Creates path for PCM of rate and channels. False when it cannot be written.
  bool Open(const std::string& path, uint32_t rate, uint32_t channels);
  // Appends bytes of PCM (whole sample frames). False on a write error.
  bool Write(const void* data, size_t bytes);
  // Writes the sizes and closes the file. False on a write error.
  bool Close();
  bool is_open() const { return file_ != nullptr; }
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  bool WriteHeader();

  FILE* file_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t data_bytes_ = 0;
};

#endif  // WAV_WRITER_H
