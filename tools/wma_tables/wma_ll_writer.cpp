#include "wma_ll_writer.h"

#include <algorithm>
#include <memory>

#include "wma_config.h"
#include "wma_core.h"
#include "wma_frame_size.h"
#include "wma_ll_filters.h"
#include "wma_ll_predict.h"
#include "wma_pcm_format.h"
#include "wma_wave_file.h"

namespace wma_ll_writer {
namespace {

// Bits, most significant first, packed.
class BitSink {
 public:
  void Put(uint64_t value, uint32_t n) {
    while (n > 0) {
      uint32_t free = 8 - (size_ & 7u);
      if (free == 8) bytes_.push_back(0);
      uint32_t take = n < free ? n : free;
      uint32_t piece = static_cast<uint32_t>((value >> (n - take)) & ((1u << take) - 1u));
      bytes_.back() |= static_cast<uint8_t>(piece << (free - take));
      size_ += take;
      n -= take;
    }
  }
  void Ones(uint32_t n) {
    for (; n >= 32; n -= 32) Put(0xFFFFFFFFu, 32);
    Put((1ull << n) - 1, n);
  }
  size_t size() const { return size_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t Bit(size_t i) const { return (bytes_[i / 8] >> (7 - i % 8)) & 1u; }
  // n bits (at most 32) from bit i on, the first the most significant.
  uint32_t Get(size_t i, uint32_t n) const {
    uint32_t v = 0;
    for (uint32_t k = 0; k < n; ++k) v = (v << 1) | Bit(i + k);
    return v;
  }
  void Clear(size_t i) { bytes_[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8))); }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

uint32_t Log2Ceil(uint32_t v) {
  uint32_t k = 0;
  while ((1u << k) < v) ++k;
  return k;
}


struct Channel {
  WmaLmsFilter filters[4] = {};
  uint32_t mean = 0;
  int32_t fastLeft = 0;  // high-speed samples carried into the next subframe
};

class Coder {
 public:
  Coder(const Spec& spec, WmaCore* core, BitSink* bits) : spec_(spec), core_(core), bits_(bits) {}
  ~Coder() {
    for (Channel& ch : channels_)
      for (WmaLmsFilter& f : ch.filters) wma_ll_free_filter(&f);
  }
  bool Init(std::string* error) {
    channels_.resize(spec_.channels);
    for (Channel& ch : channels_) {
      for (size_t k = 0; k < spec_.orders.size(); ++k) {
        if (wma_ll_alloc_filter(&ch.filters[k], static_cast<uint16_t>(spec_.orders[k])) != 0) {
          *error = "no memory for the filters";
          return false;
        }
        ch.filters[k].shift = spec_.shifts[k];
      }
    }
    return true;
  }

  // One frame of frameSize samples per channel (planar, before mid/side).
  void Frame(std::vector<std::vector<int32_t>>& x, bool seekable) {
    const uint32_t b = spec_.bitsPerSample;
    const bool ms = spec_.midSide && spec_.channels == 2 && !spec_.raw;
    bits_->Put(seekable ? 1 : 0, 1);
    if (seekable) {
      bits_->Put(0, 1);           // no arithmetic coding
      bits_->Put(0, 1);           // no de-emphasis
      bits_->Put(ms ? 1 : 0, 1);  // mid/side
      bits_->Put(0, 1);           // no multichannel filter
      bits_->Put(0, 1);           // LMS coefficients not sent
      for (size_t c = 0; c < channels_.size(); ++c) {
        bits_->Put(spec_.orders.size() - 1, 3);
        for (uint32_t order : spec_.orders) bits_->Put(order / 8 - 1, 7);
        for (uint32_t shift : spec_.shifts) bits_->Put(shift, 4);
      }
      bits_->Put(spec_.meanShift, 3);
      bits_->Put(0, 8);  // quantiser step 1
      for (Channel& ch : channels_) {
        for (size_t k = 0; k < spec_.orders.size(); ++k) wma_ll_reset_filter(core_, &ch.filters[k]);
        ch.mean = 0;
        ch.fastLeft = 0;
      }
    }
    bits_->Put(spec_.raw ? 1 : 0, 1);
    if (!spec_.raw) bits_->Put((1u << spec_.channels) - 1u, spec_.channels);  // every channel coded
    bits_->Put(0, 1);  // no zero low bits
    const size_t n = x[0].size();
    if (spec_.raw) {
      for (size_t c = 0; c < channels_.size(); ++c)
        for (size_t i = 0; i < n; ++i) bits_->Put(static_cast<uint32_t>(x[c][i]) & ((1ull << b) - 1), b);
      return;
    }
    if (ms) {
      // The decoder rebuilds a -= d >> 1, then d += a.
      for (size_t i = 0; i < n; ++i) {
        int32_t side = x[1][i] - x[0][i];
        x[0][i] = x[0][i] + (side >> 1);
        x[1][i] = side;
      }
    }
    for (size_t c = 0; c < channels_.size(); ++c) Residuals(channels_[c], x[c], seekable, ms);
  }

 private:
  // Undoes the cascade: the decoder runs the last filter first, so the
  // first filter is inverted first, each over the whole subframe.
  void Residuals(Channel& ch, std::vector<int32_t>& v, bool seekable, bool ms) {
    const bool narrow = spec_.bitsPerSample <= 16;
    const int32_t n = static_cast<int32_t>(v.size());
    // A seekable subframe runs at high update speed throughout; without
    // transients nothing is carried into the next.
    WmaLlSpeedSegment segments[4];
    int32_t left = 0;
    int32_t count = wma_ll_speed_windows(n, -1, seekable ? n : ch.fastLeft, segments, &left);
    ch.fastLeft = left;
    for (size_t k = 0; k < spec_.orders.size(); ++k) {
      WmaLmsFilter* f = &ch.filters[k];
      for (int32_t g = 0; g < count; ++g) {
        if (segments[g].high) wma_ll_set_filter_step(core_, f, 1);
        for (int32_t i = segments[g].start; i < segments[g].end; ++i) {
          int32_t p = narrow ? wma_ll_lms_predict16(f) : wma_ll_lms_predict32(f);
          int32_t r = static_cast<int32_t>(static_cast<uint32_t>(v[i]) - static_cast<uint32_t>(p));
          // The decoder's adaptation to the sample it will rebuild.
          if (narrow) wma_ll_lms_update16(core_, f, v[i], p);
          else wma_ll_lms_update32(core_, f, v[i], p);
          v[i] = r;
        }
        if (segments[g].high) wma_ll_set_filter_step(core_, f, 0);
      }
    }
    const uint32_t b = spec_.bitsPerSample;
    bits_->Put(0, 1);  // no transient
    size_t i = 0;
    if (seekable) {
      // The running mean starts from 0: ffmpeg decodes a stream whose
      // starting mean field is not 0 differently from the description
      // (the same samples whatever the nonzero value), so we send none.
      bits_->Put(0, b);
      ch.mean = 0;
      uint32_t width = ms ? b + 1 : b;
      bits_->Put(static_cast<uint32_t>(v[0]) & ((1ull << width) - 1), width);
      i = 1;
    }
    const uint32_t s = spec_.meanShift;
    for (; i < v.size(); ++i) {
      uint32_t u = Fold(v[i]);
      uint32_t m = ((1u << s) + ch.mean) >> (s + 1);
      uint32_t j = 0;
      if (m > 1) j = Log2Ceil(m);
      uint32_t q = j >= 32 ? 0 : u >> j;
      if (q < 32) {
        bits_->Ones(q);
        bits_->Put(0, 1);
      } else {
        bits_->Ones(32);
        bits_->Put(0, 1);
        uint32_t extra = q - 32;
        uint32_t k = 1;
        while (k < 32 && (extra >> k) != 0) ++k;
        bits_->Put(k - 1, 5);
        bits_->Put(extra, k);
      }
      if (j) bits_->Put(u & ((1ull << j) - 1), j);
      ch.mean = ch.mean - (ch.mean >> s) + u;
    }
  }

  static uint32_t Fold(int32_t r) {
    return r >= 0 ? static_cast<uint32_t>(r) << 1 : (static_cast<uint32_t>(-(r + 1)) << 1) | 1u;
  }

  const Spec& spec_;
  WmaCore* core_;
  BitSink* bits_;
  std::vector<Channel> channels_;
};

}  // namespace

bool Write(const Spec& spec, const std::vector<int32_t>& pcm, Written* out, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (spec.channels < 1 || spec.channels > 8 || (spec.bitsPerSample != 16 && spec.bitsPerSample != 24) ||
      spec.orders.empty() || spec.orders.size() > 4 || spec.shifts.size() != spec.orders.size() ||
      spec.meanShift > 7 || spec.seekableEvery < 1) {
    *error = "the lossless syntax cannot code this spec";
    return false;
  }
  for (size_t k = 0; k < spec.orders.size(); ++k) {
    if (spec.orders[k] < 8 || spec.orders[k] > 256 || spec.orders[k] % 8 || spec.shifts[k] > 12) {
      *error = "LMS orders are multiples of 8 up to 256, shifts 0 to 12";
      return false;
    }
  }
  WmaFormat& format = out->format;
  format = WmaFormat();
  format.formatTag = WMA_TAG_V3_LOSSLESS;
  format.channels = spec.channels;
  format.sampleRate = spec.sampleRate;
  format.bytesPerSecond = spec.sampleRate * spec.channels * (spec.bitsPerSample / 8u);
  format.blockAlign = spec.blockAlign;
  format.bitsPerSample = spec.bitsPerSample;
  format.channelMask = spec.channelMask;
  format.encodeOptions = 0;

  std::unique_ptr<WmaCore, void (*)(WmaCore*)> owned(WmaCore_create(), WmaCore_destroy);
  WmaCore* core = owned.get();
  if (!core) return false;
  core->version = 3;
  core->frameSize = wma_cfg_frame_size(static_cast<int32_t>(format.sampleRate), format.bytesPerSecond * 8u, 3,
                                       format.encodeOptions);
  if (core->frameSize < 1) {
    *error = "no frame size for this rate";
    return false;
  }
  for (uint32_t f = core->frameSize; f > 1; f >>= 1) ++core->log2FrameSize;
  WmaPcmFormat output = {format.sampleRate, format.channels, format.channelMask, format.bitsPerSample,
                         static_cast<uint32_t>(format.bitsPerSample / 8), 0};
  uint16_t flags = 0;
  if (wma_cfg_configure(core, &format, &output, &flags) < 0 || wma_cfg_derive(core, &format) < 0) {
    *error = "the configuration refuses the format";
    return false;
  }
  const uint32_t frame = core->frameSize;
  const uint32_t w = core->offsetWidth;
  out->frameSize = frame;

  BitSink bits;
  Coder coder(spec, core, &bits);
  if (!coder.Init(error)) return false;
  const size_t total = pcm.size() / spec.channels;
  const uint32_t frames = static_cast<uint32_t>((total + frame - 1) / frame);
  std::vector<size_t> starts;
  std::vector<std::vector<int32_t>> x(spec.channels, std::vector<int32_t>(frame));
  for (uint32_t f = 0; f < frames; ++f) {
    starts.push_back(bits.size());
    // Frame header: one subframe of the whole frame; the last frame trims
    // the silence it was padded with.
    // The layout: the shared-layout flag (0: each channel its own), then no
    // size codes, every channel's one subframe being the frame.
    bits.Put(0, 1);
    size_t end = static_cast<size_t>(f + 1) * frame;
    if (end > total) {
      uint32_t trimBits = 0;
      while ((2u * frame) >> (trimBits + 1)) ++trimBits;
      bits.Put(1, 1);  // trim information
      bits.Put(0, 1);  // no leading trim
      bits.Put(1, 1);  // trailing trim
      bits.Put(end - total, trimBits);
    } else {
      bits.Put(0, 1);
    }
    for (uint32_t c = 0; c < spec.channels; ++c)
      for (uint32_t i = 0; i < frame; ++i) {
        size_t at = static_cast<size_t>(f) * frame + i;
        x[c][i] = at < total ? pcm[at * spec.channels + c] : 0;
      }
    coder.Frame(x, f % spec.seekableEvery == 0);
    bits.Put(f + 1 < frames ? 1 : 0, 1);  // another frame follows (the packer may clear it)
  }
  out->frames = frames;
  starts.push_back(bits.size());

  // Packets: header (sequence, frame start, discontinuity, spill-over) and
  // payload bits. A frame whose "another frame" bit is the last bit of a
  // packet has its follower start in the next packet: the bit says none.
  const size_t packetBits = static_cast<size_t>(spec.blockAlign) * 8;
  const size_t payload = packetBits - (w + 6);
  for (size_t f = 1; f + 1 < starts.size(); ++f)
    if (starts[f] % payload == 0) bits.Clear(starts[f] - 1);
  const size_t packets = (bits.size() + payload - 1) / payload;
  out->packets.assign(packets * spec.blockAlign, 0);
  size_t frameIndex = 0;
  for (size_t p = 0; p < packets; ++p) {
    const size_t lo = p * payload, hi = lo + payload;
    bool frameStart = false;
    size_t spill = 0;
    while (frameIndex + 1 < starts.size() && starts[frameIndex + 1] <= lo) ++frameIndex;
    for (size_t f = frameIndex; f + 1 < starts.size() && starts[f] < hi; ++f) {
      if (starts[f] >= lo) frameStart = true;
      if (starts[f] < lo && starts[f + 1] > lo) spill = starts[f + 1] - lo;
    }
    if (spill > payload) spill = payload;
    uint64_t header = (static_cast<uint64_t>(p & 15u) << (w + 2)) | (static_cast<uint64_t>(frameStart) << (w + 1)) |
                      spill;
    BitSink packet;
    packet.Put(header, w + 6);
    for (size_t i = lo; i < hi && i < bits.size(); i += 32) {
      size_t end = i + 32 < hi ? i + 32 : hi;
      if (end > bits.size()) end = bits.size();
      uint32_t n = static_cast<uint32_t>(end - i);
      packet.Put(bits.Get(i, n), n);
    }
    const std::vector<uint8_t>& packed = packet.bytes();
    std::copy(packed.begin(), packed.end(), out->packets.begin() + p * spec.blockAlign);
  }
  out->packetCount = static_cast<uint32_t>(packets);

  out->wav = wma_wave_file::Write(format, out->packets);
  return true;
}

}  // namespace wma_ll_writer
