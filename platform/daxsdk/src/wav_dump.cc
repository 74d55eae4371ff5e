/*
 * Decodes a stream's audio to 16-bit samples and writes them to a WAV file as the playback clock
 * passes them. Start prepares decoder, resampler and file; Decode queues samples in waiting_, and
 * PlayUntil moves the due ones to the file. Restart empties the queue at a seek but keeps what is
 * written. The header sizes are refreshed after each write, and Finish releases everything.
 */
#include "wav_dump.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "VelmoraTypes.h"

namespace velmora {

namespace {

// Lowest byte first, whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

WavDump::~WavDump() { Finish(); }

bool WavDump::Start(const AVStream* stream, const std::string& path) {
  // Ends an earlier dump first, so the object can be started again. The failure paths below use
  // Finish too, since it copes with a partly built state.
  Finish();
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return false;
  decoder_ = avcodec_alloc_context3(codec);
  frame_ = av_frame_alloc();
  if (decoder_ == nullptr || frame_ == nullptr ||
      avcodec_parameters_to_context(decoder_, stream->codecpar) < 0 ||
      avcodec_open2(decoder_, codec, nullptr) < 0) {
    Finish();
    return false;
  }
  sample_rate_ = decoder_->sample_rate;
  channels_ = decoder_->ch_layout.nb_channels;
  if (sample_rate_ <= 0 || channels_ <= 0) {
    Finish();
    return false;
  }
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, channels_);
  // Rate and channel count stay as decoded; the resampler changes the sample format and, where it
  // differs, the channel layout.
  if (swr_alloc_set_opts2(&resampler_, &out_layout, AV_SAMPLE_FMT_S16, sample_rate_,
                          &decoder_->ch_layout, decoder_->sample_fmt, sample_rate_, 0,
                          nullptr) < 0 ||
      swr_init(resampler_) < 0) {
    Finish();
    return false;
  }
  time_base_ = av_q2d(stream->time_base);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    Finish();
    return false;
  }
  // The two size fields, at offsets 4 and 40, are left to UpdateHeader. For 48000 Hz stereo the
  // byte rate is 192000 and a sample frame takes 4 bytes.
  uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                        'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  PutLe16(header + 22, static_cast<uint16_t>(channels_));
  PutLe32(header + 24, static_cast<uint32_t>(sample_rate_));
  PutLe32(header + 28, static_cast<uint32_t>(sample_rate_ * channels_ * 2));
  PutLe16(header + 32, static_cast<uint16_t>(channels_ * 2));
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  std::fwrite(header, 1, sizeof header, file_);
  data_bytes_ = 0;
  waiting_.clear();
  // A negative start means no time is known yet, so Append takes it from the next frame.
  waiting_start_ = -1;
  skip_before_ = 0;
  UpdateHeader();
  return true;
}

void WavDump::Decode(const AVPacket* packet) {
  if (decoder_ == nullptr) return;
  if (avcodec_send_packet(decoder_, packet) < 0) return;
  // A packet may yield no frame or several; taking all of them makes room in the decoder for the
  // next packet.
  while (avcodec_receive_frame(decoder_, frame_) == 0) {
    Append(frame_);
    av_frame_unref(frame_);
  }
}

void WavDump::Append(const AVFrame* frame) {
  // Room for 64 sample frames beyond the input, in case the resampler returns some it had held
  // back.
  std::vector<int16_t> samples(static_cast<size_t>(frame->nb_samples) * channels_ + 64 * channels_);
  uint8_t* out = reinterpret_cast<uint8_t*>(samples.data());
  const int converted = swr_convert(resampler_, &out, frame->nb_samples + 64,
                                    const_cast<const uint8_t**>(frame->extended_data),
                                    frame->nb_samples);
  if (converted <= 0) return;
  int64_t start = waiting_start_;
  // The frame's timestamp is used only when nothing is queued. Otherwise the time follows from the
  // queue's length: 96000 stereo values at 48000 Hz put the new samples one second after
  // waiting_start_.
  if (waiting_.empty() || start < 0) {
    const int64_t pts = frame->best_effort_timestamp;
    start = pts == AV_NOPTS_VALUE ? 0
                                  : static_cast<int64_t>(pts * time_base_ * VELMORA_TICKS_PER_SECOND);
    waiting_.clear();
  } else {
    start = waiting_start_ + static_cast<int64_t>(waiting_.size() / channels_) *
                                 VELMORA_TICKS_PER_SECOND / sample_rate_;
  }
  size_t first = 0;
  // Samples before the start (codec priming) or before a seek target are
  // never played.
  if (start < skip_before_) {
    // With a target of 1 s and a frame starting at 0.99 s, 480 samples per channel are dropped at
    // 48000 Hz. The cap below covers a frame that ends before the target, which then adds nothing.
    first = static_cast<size_t>((skip_before_ - start) * sample_rate_ / VELMORA_TICKS_PER_SECOND);
    first = std::min<size_t>(first, static_cast<size_t>(converted));
    start += static_cast<int64_t>(first) * VELMORA_TICKS_PER_SECOND / sample_rate_;
  }
  if (waiting_.empty()) waiting_start_ = start;
  waiting_.insert(waiting_.end(), samples.begin() + static_cast<long>(first * channels_),
                  samples.begin() + static_cast<long>(converted) * channels_);
}

void WavDump::PlayUntil(int64_t clock_ticks) {
  if (file_ == nullptr || waiting_.empty() || clock_ticks <= waiting_start_) return;
  // A clock 10 ms past the start gives 480 frames at 48000 Hz, or 1920 bytes in stereo. If the
  // clock is ahead of the decoder, the next line limits this to what is queued.
  size_t frames = static_cast<size_t>((clock_ticks - waiting_start_) * sample_rate_ /
                                      VELMORA_TICKS_PER_SECOND);
  frames = std::min(frames, waiting_.size() / channels_);
  if (frames == 0) return;
  // A deque is not contiguous, so the samples are copied into a vector for fwrite.
  std::vector<int16_t> out(waiting_.begin(), waiting_.begin() + static_cast<long>(frames * channels_));
  std::fwrite(out.data(), sizeof(int16_t), out.size(), file_);
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(frames * channels_));
  data_bytes_ += out.size() * sizeof(int16_t);
  // Advances by the samples written, not to the clock, so a fraction of a sample is carried into
  // the next call.
  waiting_start_ += static_cast<int64_t>(frames) * VELMORA_TICKS_PER_SECOND / sample_rate_;
  UpdateHeader();
}

void WavDump::Restart(int64_t ticks) {
  // Without the flush, frames from before the seek could still come out of the decoder.
  if (decoder_ != nullptr) avcodec_flush_buffers(decoder_);
  waiting_.clear();
  waiting_start_ = -1;
  skip_before_ = ticks;
}

void WavDump::UpdateHeader() {
  if (file_ == nullptr) return;
  uint8_t size[4];
  // Capped so that adding the 36 header bytes still fits in 32 bits. For 1920 data bytes the
  // fields become 1956 and 1920.
  const uint64_t capped = std::min<uint64_t>(data_bytes_, 0xFFFFFFFFu - 36);
  PutLe32(size, static_cast<uint32_t>(capped + 36));
  std::fseek(file_, 4, SEEK_SET);
  std::fwrite(size, 1, 4, file_);
  PutLe32(size, static_cast<uint32_t>(capped));
  std::fseek(file_, 40, SEEK_SET);
  std::fwrite(size, 1, 4, file_);
  // Back to the end, because the next PlayUntil writes at the current position.
  std::fseek(file_, 0, SEEK_END);
  std::fflush(file_);
}

// May be called repeatedly: the free functions accept null and reset the pointers. Samples still
// waiting were never played, so they are dropped rather than written.
void WavDump::Finish() {
  if (file_ != nullptr) {
    UpdateHeader();
    std::fclose(file_);
    file_ = nullptr;
  }
  swr_free(&resampler_);
  avcodec_free_context(&decoder_);
  av_frame_free(&frame_);
  waiting_.clear();
}

}  // namespace velmora
