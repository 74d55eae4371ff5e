// The audio a player's clock plays, decoded and written as 16-bit PCM WAV, so
// that the file's length is the media time played. Used on the player's
// engine thread only.
#ifndef DAXSDK_SRC_WAV_DUMP_H
#define DAXSDK_SRC_WAV_DUMP_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace velmora {

class WavDump {
 public:
  WavDump() = default;
  ~WavDump();
  WavDump(const WavDump&) = delete;
  WavDump& operator=(const WavDump&) = delete;

  // Sets up decoding of `stream` into the file at `path` (created anew).
  bool Start(const AVStream* stream, const std::string& path);
  bool active() const { return file_ != nullptr; }

  // Decodes one packet of the stream; its samples wait until the clock
  // passes them.
  void Decode(const AVPacket* packet);
  // Writes the waiting samples that lie before `clock_ticks`.
  void PlayUntil(int64_t clock_ticks);
  // A seek: the decoder forgets its state and samples before `ticks` are
  // never written.
  void Restart(int64_t ticks);
  // Completes the header and closes the file.
  void Finish();

 private:
  void Append(const AVFrame* frame);
  void UpdateHeader();

  AVCodecContext* decoder_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVFrame* frame_ = nullptr;
  FILE* file_ = nullptr;
  int sample_rate_ = 0;
  int channels_ = 0;
  double time_base_ = 0;
  // Samples decoded but not yet played: interleaved 16-bit, and the time of
  // the first in ticks.
  std::deque<int16_t> waiting_;
  int64_t waiting_start_ = -1;
  int64_t skip_before_ = 0;
  uint64_t data_bytes_ = 0;
};

}  // namespace velmora

#endif  // DAXSDK_SRC_WAV_DUMP_H
