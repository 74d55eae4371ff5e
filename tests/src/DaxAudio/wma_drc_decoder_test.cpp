// Dynamic-range control through the decoder interface: a version-3 stream
// of our writer whose frame headers carry a DRC code that changes from frame
// to frame, opened with a DRC mode (the state is set up by open, so
// retrieval allocates nothing) and retrieved with it. Each retrieval's
// samples are the undriven decoder's scaled by the gain the code table and
// the smoothing give for that frame's code; a mode of 0 at retrieval leaves
// them alone; code 127 (15.75) on a compressing curve reaches the gain
// table's last entry; versions 1 and 2, whose frames carry no DRC code, get
// no state.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "support/wma_failing_allocator.h"
#include "support/wma_synth_tables.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_drc.h"
#include "wma_format.h"
#include "wma_open.h"
#include "wma_result.h"
#include "wma_stream_writer.h"
#include "wma_tables_synth.h"

namespace {

const uint64_t kDrcTableSeed = 21;

struct DrcRetrieval {
  uint8_t code;                 // the DRC code of the frame read last
  std::vector<int32_t> pcm;     // interleaved
};

struct DrcRun {
  int32_t result = 0;
  std::vector<DrcRetrieval> retrievals;
  uint64_t allocationsAfterOpen = 0;
  bool drcState = false;
};

// Decodes every packet, retrieving with a DRC mode of retrievalMode;
// opened with the options given (or none).
DrcRun DecodeWithDrc(const wma_stream_writer::Written& w, const WmaDecoderOptions* open, int16_t retrievalMode) {
  DrcRun run;
  wma_test::FailingAllocator counter;
  WmaDecoder* d = wma_dec_create();
  WmaPcmFormat o = {w.format.sampleRate, w.format.channels, w.format.channelMask, 16, 2, 0};
  uint32_t status = 0;
  run.result = wma_dec_open(d, &w.format, &o, open, &status);
  if (run.result < 0) {
    wma_dec_destroy(d);
    return run;
  }
  run.drcState = d->core->drc != nullptr && d->drcActive;
  const uint64_t opened = counter.attempts();
  WmaDecoderOptions retrieval = {};
  retrieval.drcMode = retrievalMode;
  std::vector<uint8_t> buffer(4096 * 2 * o.channels);
  size_t next = 0;
  for (int guard = 0; guard < 100000 && run.result >= 0; ++guard) {
    if (status == WMA_STATUS_INPUT_NEEDED) {
      if (next == w.packetCount) {
        run.result = wma_dec_submit_packet(d, nullptr, 0, 1, 1, 0, 0, &status);
        if (status == WMA_STATUS_INPUT_NEEDED) break;
      } else {
        run.result = wma_dec_submit_packet(d, w.packets.data() + next * w.format.blockAlign,
                                           static_cast<int32_t>(w.format.blockAlign), 1, 0, 0, 0, &status);
        ++next;
      }
    } else if (status == WMA_STATUS_DECODING) {
      uint32_t ready = 0;
      run.result = wma_dec_decode(d, &ready, &status);
    } else if (status == WMA_STATUS_PCM_READY) {
      DrcRetrieval r;
      r.code = d->syntax.drcCode;
      uint32_t delivered = 0, written = 0;
      uint64_t time = 0;
      // Retrievals of 700 samples: several per frame, blocks of 2 to 16.
      run.result = wma_dec_get_pcm(d, 700, &delivered, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   &written, &time, &status, &retrieval);
      for (uint32_t i = 0; i < delivered * o.channels; ++i)
        r.pcm.push_back(static_cast<int16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8));
      if (delivered) run.retrievals.push_back(r);
    } else {
      break;
    }
  }
  run.allocationsAfterOpen = counter.attempts() - opened;
  wma_dec_destroy(d);
  return run;
}

wma_stream_writer::Written DrcStream(const std::vector<uint8_t>& codes, uint64_t seed) {
  static bool installed = false;
  if (!installed) installed = !wma_test::InstallSynthTables(kDrcTableSeed).empty();
  wma_stream_writer::Spec spec;
  spec.channels = 2;
  spec.channelMask = 3;
  spec.sampleRate = 44100;
  spec.frames = 8;
  spec.tableSeed = kDrcTableSeed;
  spec.seed = seed;
  spec.drcCodes = codes;
  wma_stream_writer::Written w;
  std::string error;
  EXPECT_TRUE(wma_stream_writer::Write(spec, &w, &error)) << error;
  return w;
}

int32_t DrcPeak(const DrcRun& run) {
  int32_t peak = 0;
  for (const DrcRetrieval& r : run.retrievals)
    for (int32_t v : r.pcm) peak = v < 0 ? (-v > peak ? -v : peak) : (v > peak ? v : peak);
  return peak;
}

// The options of a DRC mode: references and targets as linear amplitudes
// on a 16-bit scale (peak reference, average reference, average target,
// peak target).
WmaDecoderOptions DrcOptions(int16_t mode, uint32_t peakRef, uint32_t avgRef, uint32_t avgTarget,
                             uint32_t peakTarget) {
  WmaDecoderOptions options = {};
  options.drcMode = mode;
  options.drcParameters[0] = peakRef;
  options.drcParameters[1] = avgRef;
  options.drcParameters[2] = avgTarget;
  options.drcParameters[3] = peakTarget;
  return options;
}

// Codes 0 (1.0), 8 (1.25), 31 (1.96875), 128 (1/16), 224 (0.5), 16 (1.5):
// the gain changes at every frame.
const std::vector<uint8_t> kDrcCodes = {0, 8, 31, 128, 224, 16, 8, 0};

// An average reference of 0 switches the compressor off: the gain is the
// frame code's, smoothed with the automatic curves' times (100 ms down,
// 500 ms up), one gain per block of a retrieval while the block stays below
// the limit.
TEST(WmaDrcDecoderTest, EachFramesCodeScalesItsSamplesThroughTheSmoothing) {
  const wma_stream_writer::Written w = DrcStream(kDrcCodes, 3);
  const DrcRun plain = DecodeWithDrc(w, nullptr, 0);
  ASSERT_GE(plain.result, 0);
  ASSERT_FALSE(plain.drcState);
  const WmaDecoderOptions options = DrcOptions(1, 32767, 0, 0, 0);
  const DrcRun driven = DecodeWithDrc(w, &options, 1);
  ASSERT_GE(driven.result, 0);
  ASSERT_TRUE(driven.drcState);
  EXPECT_EQ(driven.allocationsAfterOpen, 0u);
  ASSERT_EQ(driven.retrievals.size(), plain.retrievals.size());
  // Quiet enough that no block reaches the limit even at 1.96875 (the
  // threshold amplitude is then 8388604 / 1.96875 on the 24-bit scale, 16644
  // in 16 bits), so every block takes one gain.
  ASSERT_GT(DrcPeak(plain), 200);
  ASSERT_LT(DrcPeak(plain), 16600);

  // The smoothing terms of a set-up at the same rate, as open makes them.
  WmaDrc reference = {};
  {
    WmaDrcStreamInfo info;
    wma_drc_clear_stream_info(&info);
    info.peakRefType = info.avgRefType = WMA_DRC_LEVEL_16BIT;
    info.peakRef = 32767;
    info.hasFormat = 1;
    info.rate = 44100;
    info.infoChannels = 2;
    info.infoBits = 16;
    WmaDrcSettings settings;
    wma_drc_default_settings(&settings);
    settings.peakTargetType = settings.avgTargetType = WMA_DRC_LEVEL_16BIT;
    settings.compress = settings.perCurve = settings.autoTargets = 1;
    ASSERT_EQ(wma_drc_setup(&reference, nullptr, &info, &settings), WMA_OK);
  }
  const int64_t up = reference.releaseTake, down = reference.attackTake;
  const int32_t upMax = reference.releaseMaxLen, downMax = reference.attackMaxLen;
  wma_drc_free(&reference);

  std::set<uint8_t> seen;
  int64_t gain = 1 << 20;
  for (size_t k = 0; k < plain.retrievals.size(); ++k) {
    const DrcRetrieval& a = plain.retrievals[k];
    const DrcRetrieval& b = driven.retrievals[k];
    ASSERT_EQ(a.pcm.size(), b.pcm.size()) << "retrieval " << k;
    seen.insert(b.code);
    const int64_t t = wma_drc_code_gain(b.code);
    const int32_t n = static_cast<int32_t>(a.pcm.size() / 2);
    const int32_t blocks = n / 256 < 2 ? 2 : n / 256 > 16 ? 16 : n / 256;
    for (int32_t j = 0; j < blocks; ++j) {
      const int32_t start = j * n / blocks, end = (j + 1) * n / blocks, len = end - start;
      if (t > gain && len < upMax)
        gain = ((((int64_t{1} << 30) - len * up) * gain) + len * up * t) >> 30;
      else if (t <= gain && len < downMax)
        gain = ((((int64_t{1} << 30) - len * down) * gain) + len * down * t) >> 30;
      for (int32_t i = 2 * start; i < 2 * end; ++i)
        ASSERT_EQ(b.pcm[i], (a.pcm[i] * gain) >> 20)
            << "retrieval " << k << " (code " << int{b.code} << ") block " << j << " sample " << i;
    }
  }
  // Every frame's code was read from its header and applied in turn.
  EXPECT_GE(seen.size(), 5u);
}

// Mode 0 at retrieval: the state open made stays unused and the samples are
// the undriven decoder's.
TEST(WmaDrcDecoderTest, ModeZeroAtRetrievalLeavesTheSamples) {
  const wma_stream_writer::Written w = DrcStream(kDrcCodes, 3);
  const DrcRun plain = DecodeWithDrc(w, nullptr, 0);
  const WmaDecoderOptions options = DrcOptions(1, 32767, 0, 0, 0);
  const DrcRun idle = DecodeWithDrc(w, &options, 0);
  ASSERT_GE(idle.result, 0);
  ASSERT_TRUE(idle.drcState);
  ASSERT_EQ(idle.retrievals.size(), plain.retrievals.size());
  for (size_t k = 0; k < plain.retrievals.size(); ++k)
    EXPECT_EQ(idle.retrievals[k].pcm, plain.retrievals[k].pcm) << "retrieval " << k;
}

// Code 127 (15.75) on a compressing curve: the table index reaches far past
// 1024 at this level and takes the last entry (ASan/UBSan watch the reads);
// both automatic curves (modes 1 and 2) decode, the output stays below
// full scale, and it differs from the undriven decoder's.
TEST(WmaDrcDecoderTest, CodeGain15Point75OnACompressingCurveReachesTheTableEnd) {
  const wma_stream_writer::Written w = DrcStream({127, 127, 0, 127}, 5);
  const DrcRun plain = DecodeWithDrc(w, nullptr, 0);
  ASSERT_GE(plain.result, 0);
  // The index (peak << 8) x 15.75 >> 13 passes 1024 from a 16-bit peak of
  // 2081 on; here it reaches four times that.
  ASSERT_GT(DrcPeak(plain), 4 * 2081) << "the stream is too quiet to reach the clamp";
  for (int16_t mode : {1, 2}) {
    // -20 dB average reference with equal targets: compressing curves.
    const WmaDecoderOptions options = DrcOptions(mode, 32767, 3277, 3277, 32767);
    const DrcRun driven = DecodeWithDrc(w, &options, mode);
    ASSERT_GE(driven.result, 0) << "mode " << mode;
    ASSERT_TRUE(driven.drcState);
    EXPECT_EQ(driven.allocationsAfterOpen, 0u);
    ASSERT_EQ(driven.retrievals.size(), plain.retrievals.size());
    bool differs = false;
    for (size_t k = 0; k < plain.retrievals.size(); ++k) differs = differs || driven.retrievals[k].pcm != plain.retrievals[k].pcm;
    EXPECT_TRUE(differs) << "mode " << mode;
    EXPECT_LT(DrcPeak(driven), 32767) << "mode " << mode;
  }
}

// Versions 1 and 2 carry no DRC code in their frames: a DRC mode at open
// makes no state.
TEST(WmaDrcDecoderTest, Versions1And2GetNoState) {
  wma_test::InstallSynthTables(kDrcTableSeed);
  for (uint16_t tag : {WMA_TAG_V1, WMA_TAG_V2}) {
    WmaFormat f = {};
    f.formatTag = tag;
    f.channels = 2;
    f.sampleRate = 44100;
    f.bytesPerSecond = 16000;
    f.blockAlign = 2048;
    f.bitsPerSample = 16;
    f.channelMask = 3;
    f.encodeOptions = 1;
    WmaPcmFormat o = {44100, 2, 3, 16, 2, 0};
    const WmaDecoderOptions options = DrcOptions(1, 32767, 3277, 3277, 32767);
    WmaDecoder* d = wma_dec_create();
    uint32_t status = 0;
    EXPECT_EQ(wma_dec_open(d, &f, &o, &options, &status), WMA_OK) << tag;
    if (d->core) {
      EXPECT_EQ(d->core->drc, nullptr) << tag;
      EXPECT_EQ(d->drcActive, 0u) << tag;
      EXPECT_EQ(d->syntax.drcCodeFlag, 0u) << tag;
    }
    wma_dec_destroy(d);
  }
}

}  // namespace
