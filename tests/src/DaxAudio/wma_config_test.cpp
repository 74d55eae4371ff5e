// Opening's configuration: which format pairs are decoded, the coded layout,
// the stream's PCM format, the core's derived values and the rate ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "DaxLogEx.h"
#include "support/wma_failing_allocator.h"
#include "wma_channel.h"
#include "wma_channel_setup.h"
#include "wma_config.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_decoder_options.h"
#include "wma_format.h"
#include "wma_open.h"
#include "wma_pcm_format.h"
#include "wma_result.h"

namespace {

// The baseline that the tests alter. At 16000 bytes per second a frame of 2048 samples takes about
// 743 bytes, so a block of 5945 bytes holds about eight frames. The fields not set here stay 0,
// which means no encode options and no channel extension.
WmaFormat StereoV3() {
  WmaFormat f = {};
  f.formatTag = WMA_TAG_V3;
  f.channels = 2;
  f.sampleRate = 44100;
  f.bytesPerSecond = 16000;
  f.blockAlign = 5945;
  f.bitsPerSample = 16;
  f.channelMask = 0x3;
  return f;
}

// Takes rate and layout from the stream as it is at the time of the call; later changes to f do
// not reach the result. The depth is 16 bits in 2 bytes whatever the stream's own depth is.
WmaPcmFormat OutputOf(const WmaFormat& f) {
  WmaPcmFormat o = {};
  o.sampleRate = f.sampleRate;
  o.channels = f.channels;
  o.channelMask = f.channelMask;
  o.validBits = 16;
  o.containerBytes = 2;
  return o;
}

// Every case starts from a baseline that passes, as the first entry shows, and changes what its
// name says, so that a refusal can be put down to that change.
TEST(CheckFormatsTest, TheValidationTable) {
  struct Case {
    const char* name;
    std::function<void(WmaFormat&, WmaPcmFormat&, WmaDecoderOptions&)> change;
    int32_t want;
  };
  const Case cases[] = {
      {"stereo version 3 as it is", [](WmaFormat&, WmaPcmFormat&, WmaDecoderOptions&) {}, WMA_OK},
      {"tag 0x165", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.formatTag = 0x165; }, WMA_E_UNSUPPORTED},
      {"tag 0x0001", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.formatTag = 1; }, WMA_E_UNSUPPORTED},
      {"lossless at another output rate",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         // Plain version 3 may go to a lower output rate, as the 48 to 44.1 kHz case shows;
         // lossless may not.
         f.formatTag = WMA_TAG_V3_LOSSLESS;
         o.sampleRate = 22050;
       },
       WMA_E_UNSUPPORTED},
      {"version 2 at 96 kHz",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         // Both rates move together, so the refusal is about 96 kHz in version 2 and not about a
         // rate conversion.
         f.formatTag = WMA_TAG_V2;
         f.sampleRate = o.sampleRate = 96000;
       },
       WMA_E_UNSUPPORTED},
      {"version 1 with 3 channels",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         // The output count follows the stream's, so no channel conversion is involved in the
         // refusal.
         f.formatTag = WMA_TAG_V1;
         f.channels = o.channels = 3;
       },
       WMA_E_UNSUPPORTED},
      {"version 2 with 24 bits",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V2;
         f.bitsPerSample = 24;
       },
       WMA_E_UNSUPPORTED},
      {"version 3 with 33 channels",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) { f.channels = o.channels = 33; }, WMA_E_UNSUPPORTED},
      {"rate 0", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.sampleRate = 0; }, WMA_E_UNSUPPORTED},
      {"no channels", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.channels = 0; }, WMA_E_UNSUPPORTED},
      {"reserved output word", [](WmaFormat&, WmaPcmFormat& o, WmaDecoderOptions&) { o.reserved = 1; },
       WMA_E_UNSUPPORTED},
      {"18 valid output bits", [](WmaFormat&, WmaPcmFormat& o, WmaDecoderOptions&) { o.validBits = 18; },
       WMA_E_UNSUPPORTED},
      {"1-byte container", [](WmaFormat&, WmaPcmFormat& o, WmaDecoderOptions&) { o.containerBytes = 1; },
       WMA_E_UNSUPPORTED},
      {"24 valid bits in 2 bytes", [](WmaFormat&, WmaPcmFormat& o, WmaDecoderOptions&) { o.validBits = 24; },
       WMA_E_UNSUPPORTED},
      {"24 valid bits in 3 bytes",
       [](WmaFormat&, WmaPcmFormat& o, WmaDecoderOptions&) {
         // The same 24 bits were refused in 2 bytes just above: the container has to hold all
         // valid bits.
         o.validBits = 24;
         o.containerBytes = 3;
       },
       WMA_OK},
      {"18-bit stream", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.bitsPerSample = 18; },
       WMA_E_UNSUPPORTED},
      {"negative bytes per second",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.bytesPerSecond = 0x80000000u; }, WMA_E_INVALIDARG},
      {"block align 0", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.blockAlign = 0; }, WMA_E_INVALIDARG},
      {"version 2 stereo to mono of the same mask",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         // The output mask stays 0x3 from the baseline, so one channel is paired with a
         // two-speaker mask.
         f.formatTag = WMA_TAG_V2;
         o.channels = 1;
       },
       WMA_E_UNSUPPORTED},
      {"version 2 to a 6-channel output",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V2;
         o.channels = 6;
         o.channelMask = 0x3F;
       },
       WMA_E_UNSUPPORTED},
      {"lossless 5.1 to mono",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V3_LOSSLESS;
         f.channels = 6;
         f.channelMask = 0x3F;
         // Folding 5.1 down to one channel is refused for lossless, while the next case, which
         // keeps the baseline's stereo output, passes.
         o.channels = 1;
         o.channelMask = 0x4;
       },
       WMA_E_UNSUPPORTED},
      {"lossless 5.1 to stereo",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V3_LOSSLESS;
         f.channels = 6;
         f.channelMask = 0x3F;
       },
       WMA_OK},
      {"dynamic-range mode 3", [](WmaFormat&, WmaPcmFormat&, WmaDecoderOptions& d) { d.drcMode = 3; },
       WMA_E_UNSUPPORTED},
      {"lossless at half rate",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions& d) {
         f.formatTag = WMA_TAG_V3_LOSSLESS;
         d.flags = WMA_OPT_HALF_RATE;
       },
       WMA_E_UNSUPPORTED},
      {"extension options at another output rate",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         // Lowering the rate is what fails in combination with this option; the 48 to 44.1 kHz
         // case below has no extension options and passes.
         f.advancedOptions = 0x8000;
         o.sampleRate = 32000;
       },
       WMA_E_UNSUPPORTED},
      {"version 3 asked to double", [](WmaFormat&, WmaPcmFormat&, WmaDecoderOptions& d) { d.flags = WMA_OPT_DOUBLE_RATE; },
       WMA_E_UNSUPPORTED},
      {"version 3 to a higher rate", [](WmaFormat&, WmaPcmFormat& o, WmaDecoderOptions&) { o.sampleRate = 48000; },
       WMA_E_UNSUPPORTED},
      {"version 3 from 96 to 44.1 kHz", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.sampleRate = 96000; },
       WMA_E_UNSUPPORTED},
      {"version 3 from 48 to 44.1 kHz", [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) { f.sampleRate = 48000; },
       WMA_OK},
      {"version 2 from 48 to 8 kHz",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V2;
         f.sampleRate = 48000;
         // A reduction by 6 is refused, although the next case accepts an increase by 6.
         o.sampleRate = 8000;
       },
       WMA_E_UNSUPPORTED},
      {"version 2 from 8 to 48 kHz",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V2;
         f.sampleRate = 8000;
         o.sampleRate = 48000;
       },
       WMA_OK},
      {"version 2 from 8 to 48.1 kHz",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V2;
         f.sampleRate = 8000;
         // 8000 x 6 is 48000, so 48100 lies just past the largest increase that the case above
         // accepts.
         o.sampleRate = 48100;
       },
       WMA_E_UNSUPPORTED},
      {"version 1 48 kHz stereo as it is",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.formatTag = WMA_TAG_V1;
         f.sampleRate = o.sampleRate = 48000;
       },
       WMA_OK},
      {"5.1 to 4 channels",
       [](WmaFormat& f, WmaPcmFormat& o, WmaDecoderOptions&) {
         f.channels = 6;
         f.channelMask = 0x3F;
         // Version 3 folds 5.1 to stereo in the next case, but not to an in-between layout of four
         // channels.
         o.channels = 4;
         o.channelMask = 0x33;
       },
       WMA_E_UNSUPPORTED},
      {"5.1 to stereo",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) {
         f.channels = 6;
         f.channelMask = 0x3F;
       },
       WMA_OK},
      {"mono to stereo without a coded layout",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) {
         // The output stays stereo, so the stream would have to deliver a channel that it does not
         // have.
         f.channels = 1;
         f.channelMask = 0x4;
       },
       WMA_E_UNSUPPORTED},
      {"mono to stereo with a coded stereo layout",
       [](WmaFormat& f, WmaPcmFormat&, WmaDecoderOptions&) {
         f.channels = 1;
         f.channelMask = 0x4;
         // The same mono stream as above, but the options now name coded layout 1, which is two
         // channels with mask 0x3. The stereo output then matches what is decoded.
         f.advancedOptions = 0x2004;
         f.advancedOptions2 = 1;
       },
       WMA_OK},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no change carries over to the next one.
    WmaFormat f = StereoV3();
    WmaPcmFormat o = OutputOf(f);
    WmaDecoderOptions d = {};
    c.change(f, o, d);
    EXPECT_EQ(wma_dec_check_formats(&f, &o, &d), c.want) << c.name;
  }
  WmaFormat f = StereoV3();
  WmaPcmFormat o = OutputOf(f);
  EXPECT_EQ(wma_dec_check_formats(nullptr, &o, nullptr), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_dec_check_formats(&f, nullptr, nullptr), WMA_E_INVALIDARG);
  // Null options are accepted and act like none being set; the two formats are required.
  EXPECT_EQ(wma_dec_check_formats(&f, &o, nullptr), WMA_OK);
}

TEST(ChannelLayoutTest, DefaultMasksAndPlausibleFormats) {
  // Indexed by channel count. Each nonzero mask has as many bits set as there are channels, for
  // instance 0x33 with four and 0x13F with seven. Counts 0 and 9 have no default layout and give
  // 0.
  const uint32_t masks[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F, 0};
  for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(wma_cfg_default_channel_mask(n), masks[n]) << n << " channels";
  WmaFormat f = StereoV3();
  // This check answers 1 or 0, not a WMA result code, and takes null as not plausible.
  EXPECT_EQ(wma_cfg_format_plausible(&f), 1);
  f.sampleRate = 384001;
  EXPECT_EQ(wma_cfg_format_plausible(&f), 0);
  f = StereoV3();
  f.channels = 33;
  EXPECT_EQ(wma_cfg_format_plausible(&f), 0);
  f = StereoV3();
  f.blockAlign = 0;
  EXPECT_EQ(wma_cfg_format_plausible(&f), 0);
  EXPECT_EQ(wma_cfg_format_plausible(nullptr), 0);
}

TEST(ChannelLayoutTest, CodedLayoutsAndTheStreamPcmFormat) {
  // Indexed by layout code, giving channel count and mask. Codes 5 and 6 both mean six channels
  // and differ in the mask alone, and code 7 has mask 0xFF where the default mask for eight
  // channels is 0x63F. The count therefore does not determine the layout.
  const uint32_t want[8][2] = {{1, 0x4}, {2, 0x3}, {3, 0x7}, {4, 0x33}, {5, 0x37}, {6, 0x3F}, {6, 0x60F}, {8, 0xFF}};
  for (uint32_t code = 0; code < 8; ++code) {
    uint32_t channels = 0, mask = 0;
    wma_cfg_coded_layout(0x4004, code, 1, 0x4, &channels, &mask);
    EXPECT_EQ(channels, want[code][0]) << "code " << code;
    EXPECT_EQ(mask, want[code][1]) << "code " << code;
  }
  // Zeroed, so that the expected 1 shows that the stream's own count was written and the outputs
  // were not just left alone.
  uint32_t channels = 0, mask = 0;
  wma_cfg_coded_layout(0x2000, 5, 1, 0x4, &channels, &mask);  // no channel extension
  EXPECT_EQ(channels, 1u);
  wma_cfg_coded_layout(0x8004, 5, 1, 0x4, &channels, &mask);  // extension mode 1
  EXPECT_EQ(channels, 1u);

  WmaFormat f = StereoV3();
  f.channels = 1;
  f.channelMask = 0x4;
  f.advancedOptions = 0x2004;
  f.advancedOptions2 = 1;
  // 20 bits need 3 whole bytes, so the container is wider than the valid bits.
  f.bitsPerSample = 20;
  WmaPcmFormat pcm = {};
  wma_fmt_stream_pcm_format(&f, &pcm);
  EXPECT_EQ(pcm.channels, 2u);
  EXPECT_EQ(pcm.channelMask, 0x3u);
  EXPECT_EQ(pcm.validBits, 20u);
  EXPECT_EQ(pcm.containerBytes, 3u);
  // The options still name the stereo layout, but a lossless stream ignores it and reports its own
  // single channel and mask 0x4.
  f.formatTag = WMA_TAG_V3_LOSSLESS;
  f.bitsPerSample = 24;
  wma_fmt_stream_pcm_format(&f, &pcm);
  EXPECT_EQ(pcm.channels, 1u);
  EXPECT_EQ(pcm.channelMask, 0x4u);
  EXPECT_EQ(pcm.containerBytes, 3u);
  f.bitsPerSample = 16;
  wma_fmt_stream_pcm_format(&f, &pcm);
  EXPECT_EQ(pcm.containerBytes, 2u);
}

// Holds a core for each test. A test may replace core_, as DerivedValues does for each case;
// TearDown then releases the last one.
class CoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = WmaCore_create();
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override { WmaCore_destroy(core_); }
  WmaCore* core_ = nullptr;
};

// Runs the two steps of configuration in their order: configure takes over the formats, the frame
// size is set, and derive computes the rest from them. Each case compares the outcome with listed
// values and with the bit rate worked out again in floating point.
TEST_F(CoreConfigTest, DerivedValues) {
  // The stream's fields come first, then the values expected after deriving. The case initialisers
  // are positional, so a new field has to be added to every row in the same place.
  struct Case {
    const char* name;
    uint16_t tag;
    uint16_t channels;
    uint32_t mask;
    uint32_t rate;
    uint32_t bytesPerSecond;
    uint16_t blockAlign;
    uint16_t bits;
    uint16_t options;
    uint32_t frameSize;
    // Expected:
    uint32_t width, tableSet, headroom, sampleFormat, subframeSizes, reservoir;
    int32_t largest;
  };
  // Patterns the rows share: headroom is 30 less the bits needed for the channel count, so 2
  // channels give 29 and 6 give 27. Version 3 has 2 to the power of option bits 3 to 5 subframe
  // sizes: 0x00E0 holds 4 there, so 16. In versions 1 and 2 the reservoir follows option bit 1:
  // 0x0001 gives 0 and 0x0003 gives 1, while version 3 has it with that bit clear. Streams of 20
  // bits use the 24-bit sample range.
  const Case cases[] = {
      {"v3 44.1 kHz stereo 16 bits", WMA_TAG_V3, 2, 0x3, 44100, 16000, 5945, 16, 0x00E0, 2048,
       16, 2, 29, 61, 16, 1, 32767},
      {"v3 48 kHz stereo 24 bits", WMA_TAG_V3, 2, 0x3, 48000, 48000, 8192, 24, 0x0018, 2048,
       17, 2, 29, 94, 8, 1, 8388607},
      {"v3 44.1 kHz 5.1 16 bits", WMA_TAG_V3, 6, 0x3F, 44100, 32000, 11889, 16, 0x0000, 2048,
       17, 2, 27, 61, 1, 1, 32767},
      {"v3 48 kHz 5.1 24 bits", WMA_TAG_V3, 6, 0x3F, 48000, 48000, 13375, 24, 0x0008, 2048,
       17, 2, 27, 94, 2, 1, 8388607},
      {"v3 48 kHz stereo 20 bits", WMA_TAG_V3, 2, 0x3, 48000, 24000, 4096, 20, 0x0000, 2048,
       16, 2, 29, 78, 1, 1, 8388607},
      // 128 kbit/s stereo: 1.45 bits per sample and channel, 372 bytes a frame and channel.
      {"v2 44.1 kHz stereo 128 kbit/s", WMA_TAG_V2, 2, 0x3, 44100, 16000, 5945, 16, 0x0007, 2048,
       10, 3, 29, 61, 8, 1, 32767},
      // 48 kbit/s stereo: weighted 0.87 in [0.72, 1.16).
      {"v2 44.1 kHz stereo 48 kbit/s", WMA_TAG_V2, 2, 0x3, 44100, 6000, 2230, 16, 0x0001, 2048,
       9, 2, 29, 61, 1, 0, 32767},
      // 32 kbit/s stereo: weighted 0.58.
      {"v2 44.1 kHz stereo 32 kbit/s", WMA_TAG_V2, 2, 0x3, 44100, 4000, 1487, 16, 0x0003, 2048,
       8, 1, 29, 61, 1, 1, 32767},
      // 93 bytes a frame; below 32 kHz always table set 3; 2 kB/s per channel
      // gives 2 sizes a step.
      {"v1 22.05 kHz mono 16 kbit/s", WMA_TAG_V1, 1, 0x4, 22050, 2000, 743, 16, 0x000E, 1024,
       8, 3, 30, 61, 4, 1, 32767},
  };
  for (const Case& c : cases) {
    WmaCore_destroy(core_);
    // A fresh core, so that a value which deriving fails to set cannot pass because the previous
    // case left it there.
    core_ = WmaCore_create();
    WmaFormat f = {};
    f.formatTag = c.tag;
    f.channels = c.channels;
    f.channelMask = c.mask;
    f.sampleRate = c.rate;
    f.bytesPerSecond = c.bytesPerSecond;
    f.blockAlign = c.blockAlign;
    f.bitsPerSample = c.bits;
    f.encodeOptions = c.options;
    WmaPcmFormat o = OutputOf(f);
    uint16_t flags = 0;
    ASSERT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_OK) << c.name;
    // Set by hand between the two calls, since deriving works with bytes per frame: the last row
    // has 2000 x 1024 / 22050 = 93.
    core_->frameSize = c.frameSize;
    ASSERT_EQ(wma_cfg_derive(core_, &f), WMA_OK) << c.name;
    EXPECT_EQ(core_->offsetWidth, c.width) << c.name;
    EXPECT_EQ(core_->tableSet, c.tableSet) << c.name;
    EXPECT_EQ(core_->headroomShift, c.headroom) << c.name;
    EXPECT_EQ(core_->sampleFormat, c.sampleFormat) << c.name;
    EXPECT_EQ(core_->subframeSizes, c.subframeSizes) << c.name;
    EXPECT_EQ(core_->reservoir, c.reservoir) << c.name;
    EXPECT_EQ(core_->largestSample, c.largest) << c.name;
    // Two's complement reaches one further down: -32768 against 32767.
    EXPECT_EQ(core_->smallestSample, -c.largest - 1) << c.name;
    // Coded bits per sample and channel: 16000 bytes per second at 44.1 kHz stereo give 128000 /
    // 88200 = 1.451.
    double bits = c.bytesPerSecond * 8.0 / (c.channels * static_cast<double>(c.rate));
    // Mono counts as it is, stereo by 1.6, more channels by 1.48. The weighted value is what the
    // table set is chosen by in the rows above: 48 kbit/s stereo has 0.544 x 1.6 = 0.87.
    double weight = c.channels == 1 ? 1.0 : c.channels == 2 ? 1.6 : 1.48;
    // 134217728 is 2^27, the 1.0 of this format. One step is about 7.5e-9, so the tolerance allows
    // some 13 steps of rounding.
    EXPECT_NEAR(core_->bitsPerSampleQ27 / 134217728.0, bits, 1e-7) << c.name;
    EXPECT_NEAR(core_->weightedBitsQ27 / 134217728.0, bits * weight, 1e-7) << c.name;
    EXPECT_EQ(core_->allocChannels, c.channels) << c.name;
    EXPECT_EQ(core_->internalRate, c.rate) << c.name;
  }
}

TEST_F(CoreConfigTest, RefusedOptionsAndLayouts) {
  WmaFormat f = StereoV3();
  WmaPcmFormat o = OutputOf(f);
  uint16_t flags = 0;
  // Has to succeed first: the next check wants derive to refuse a core that is otherwise properly
  // configured.
  ASSERT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_OK);
  core_->frameSize = 2048;
  f.encodeOptions = 0x1000;
  // Configure has already run, so the option is put into both the format and the core for derive
  // to see.
  core_->encodeOptions = 0x1000;
  EXPECT_EQ(wma_cfg_derive(core_, &f), WMA_E_UNSUPPORTED);

  f = StereoV3();
  flags = 0x0100;  // fold-down is an option of version 3 only
  EXPECT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_OK);
  f.formatTag = WMA_TAG_V2;
  EXPECT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_E_UNSUPPORTED);
  flags = 0x0001;
  f.formatTag = WMA_TAG_V3;
  EXPECT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_E_UNSUPPORTED);
  flags = WMA_OPT_HALF_RATE | WMA_OPT_DOUBLE_RATE | WMA_OPT_DRC;
  EXPECT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_OK);
  // Flags is read and written. Half and double rate together cancel out: both bits are cleared,
  // the rate stays at 44100 and the dynamic-range bit remains.
  EXPECT_EQ(flags, WMA_OPT_DRC);
  EXPECT_EQ(core_->internalRate, 44100u);

  // Mono with a coded stereo layout decodes as 2 channels; 6 coded channels
  // are beyond extension modes 2 and 3.
  f = StereoV3();
  f.channels = 1;
  f.channelMask = 0x4;
  f.advancedOptions = 0x2004;
  f.advancedOptions2 = 1;
  flags = 0;
  ASSERT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_OK);
  // Storage goes by the coded layout, two channels with mask 0x3, while channelCount stays at the
  // one channel of the stream itself. Code that sizes arrays and code that walks the stream's
  // channels need different counts here.
  EXPECT_EQ(core_->allocChannels, 2);
  EXPECT_EQ(core_->allocMask, 0x3u);
  EXPECT_EQ(core_->channelCount, 1);
  EXPECT_EQ(core_->extMode, 2u);
  EXPECT_EQ(core_->channelExtension, 1u);
  EXPECT_EQ(core_->extFrameRecords, 1u);
  // Code 5 is the six-channel layout 0x3F.
  f.advancedOptions2 = 5;
  EXPECT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_E_UNSUPPORTED);
}

TEST_F(CoreConfigTest, InternalRates) {
  struct Case {
    const char* name;
    uint32_t rate, outRate;
    uint16_t flags;
    uint32_t internal;
    int32_t shift;
    uint32_t down, up, reduced;
  };
  // The internal rate is the stream rate shifted right by the expected shift, and a negative shift
  // doubles. 96 kHz shifts by 1 to 48 kHz, still above the 44.1 kHz output; halving 48 kHz would
  // give 24 kHz, below it, so that stream keeps its rate. The two option flags change the internal
  // rate even where stream and output agree.
  const Case cases[] = {
      {"equal", 44100, 44100, 0, 44100, 0, 0, 0, 0},
      {"48 to 44.1 kHz: converted at the output", 48000, 44100, 0, 48000, 0, 0, 0, 0},
      {"96 to 44.1 kHz", 96000, 44100, 0, 48000, 1, 1, 0, 1},
      {"22.05 to 44.1 kHz", 22050, 44100, 0, 44100, -1, 0, 1, 0},
      {"half rate", 44100, 44100, WMA_OPT_HALF_RATE, 22050, 1, 1, 0, 1},
      {"double rate", 44100, 44100, WMA_OPT_DOUBLE_RATE, 88200, -1, 0, 1, 0},
  };
  // The core is reused, so each configuration has to overwrite the values of the previous one: the
  // 22.05 kHz case expects down and reduced to be 0 right after a case that set both.
  for (const Case& c : cases) {
    WmaFormat f = StereoV3();
    f.sampleRate = c.rate;
    WmaPcmFormat o = OutputOf(f);
    // Has to come after OutputOf, which copies the stream's rate.
    o.sampleRate = c.outRate;
    // A copy, as configure writes back through the pointer and the case is const.
    uint16_t flags = c.flags;
    ASSERT_EQ(wma_cfg_configure(core_, &f, &o, &flags), WMA_OK) << c.name;
    EXPECT_EQ(core_->internalRate, c.internal) << c.name;
    EXPECT_EQ(core_->rateShift, c.shift) << c.name;
    EXPECT_EQ(core_->downsampled, c.down) << c.name;
    EXPECT_EQ(core_->upsampled, c.up) << c.name;
    EXPECT_EQ(core_->reducedReconstruction, c.reduced) << c.name;
  }
}

// One decoder goes through all the ratios, so every call also has to clear what the one before it
// set, such as doubleRate when equal rates follow a doubling.
TEST(RateRatioTest, ReducedTermsDoublingAndTheLimit) {
  WmaDecoder* d = wma_dec_create();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(wma_cfg_rate_ratio(d, 48000, 44100), WMA_OK);
  // The common divisor of 48000 and 44100 is 300, which leaves 160 to 147.
  EXPECT_EQ(d->inTerm, 160u);
  EXPECT_EQ(d->outTerm, 147u);
  EXPECT_EQ(d->ratesDiffer, 1u);
  EXPECT_EQ(d->downsample, 1u);
  EXPECT_EQ(d->doubleRate, 0u);
  ASSERT_EQ(wma_cfg_rate_ratio(d, 22050, 44100), WMA_OK);
  // Exactly twice the rate counts as a doubling and not as differing rates, so the two flags are
  // not set together.
  EXPECT_EQ(d->doubleRate, 1u);
  EXPECT_EQ(d->ratesDiffer, 0u);
  ASSERT_EQ(wma_cfg_rate_ratio(d, 44100, 44100), WMA_OK);
  EXPECT_EQ(d->ratesDiffer, 0u);
  EXPECT_EQ(d->doubleRate, 0u);
  ASSERT_EQ(wma_cfg_rate_ratio(d, 32000, 44100), WMA_OK);
  EXPECT_EQ(d->inTerm, 320u);
  EXPECT_EQ(d->outTerm, 441u);
  EXPECT_EQ(d->downsample, 0u);
  // These rates have no common divisor above 1, so the terms cannot be reduced and exceed what the
  // converter takes.
  EXPECT_EQ(wma_cfg_rate_ratio(d, 44100, 44101), WMA_E_UNSUPPORTED);
  wma_dec_destroy(d);
}

}  // namespace

namespace {

// Collects log lines while the capture hook is set. The hook keeps a raw pointer to the object, so
// it must be removed before the object goes out of scope.
struct OpenLog {
  std::vector<std::string> lines;
  // Static, so that it can be passed as a plain function pointer; the object comes back through
  // context. Each line is stored as a string of its own and does not depend on the caller's
  // buffer.
  static void Hook(void* context, int32_t, const char*, const char* line) {
    static_cast<OpenLog*>(context)->lines.push_back(line);
  }
  bool Has(const char* text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Lossless streams need no code table: opening runs its configuration on a
// fresh core, and refuses what it cannot configure by its own reason.
TEST(DecoderOpenTest, OpensAStreamItConfiguresAndRefusesOneItCannot) {
  struct Case {
    const char* name;
    uint16_t encodeOptions;
    uint16_t optionFlags;
    bool opens;
  };
  // The two refusals arise in different steps: CoreConfigTest shows derive refusing encode option
  // 0x1000 and configure refusing flag 0x0001.
  const Case cases[] = {
      {"a plain lossless stream", 0x0000, 0, true},
      {"encode option 0x1000", 0x1000, 0, false},
      {"an option bit opening does not know", 0x0000, 0x0001, false},
  };
  for (const Case& c : cases) {
    WmaDecoder* d = wma_dec_create();
    ASSERT_NE(d, nullptr);
    WmaFormat f = StereoV3();
    f.formatTag = WMA_TAG_V3_LOSSLESS;
    // The plain PCM rate: 44100 x 2 channels x 2 bytes.
    f.bytesPerSecond = 176400;
    f.encodeOptions = c.encodeOptions;
    WmaPcmFormat o = OutputOf(f);
    WmaDecoderOptions options = {};
    options.flags = c.optionFlags;
    // A value that differs from the expected status, so that a refused open can be seen to leave
    // the caller's variable untouched.
    uint32_t status = 77;
    OpenLog log;
    DaxLogEx::SetCaptureHook(OpenLog::Hook, &log);
    EXPECT_EQ(wma_dec_open(d, &f, &o, &options, &status), c.opens ? WMA_OK : WMA_E_UNSUPPORTED) << c.name;
    // Removed before log ends with this round; the second open below therefore runs without a
    // hook.
    DaxLogEx::SetCaptureHook(nullptr, nullptr);
    EXPECT_EQ(status, c.opens ? WMA_STATUS_INPUT_NEEDED : 77u) << c.name;
    // Checked for refused streams as well: the core, its frame size of 2^11 = 2048 and the packet
    // handler are in place even when opening fails, and destroying the decoder has to cope with
    // that state.
    ASSERT_NE(d->core, nullptr) << c.name;
    EXPECT_EQ(d->core->frameSize, 2048u) << c.name;
    EXPECT_EQ(d->core->log2FrameSize, 11u) << c.name;
    EXPECT_EQ(d->acceptPacket, wma_dec_accept_packet) << c.name;
    if (c.opens) {
      EXPECT_EQ(d->core->headroomShift, 29u) << c.name;
      EXPECT_EQ(d->status, WMA_STATUS_INPUT_NEEDED) << c.name;
    }
    // Opening again releases the first core.
    EXPECT_EQ(wma_dec_open(d, &f, &o, &options, &status), c.opens ? WMA_OK : WMA_E_UNSUPPORTED) << c.name;
    wma_dec_destroy(d);
  }
  uint32_t status = 0;
  WmaFormat f = StereoV3();
  WmaPcmFormat o = OutputOf(f);
  // Null options are not the reason for these refusals, since the tests below open with them and
  // succeed. What is refused is a missing decoder, status or format.
  EXPECT_EQ(wma_dec_open(nullptr, &f, &o, nullptr, &status), WMA_E_INVALIDARG);
  WmaDecoder* d = wma_dec_create();
  EXPECT_EQ(wma_dec_open(d, &f, &o, nullptr, nullptr), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_dec_open(d, nullptr, &o, nullptr, &status), WMA_E_INVALIDARG);
  wma_dec_destroy(d);
}

// 5.1 at 48 kHz in 24 bits, decoded to 16-bit stereo: the output matrix,
// the 16-bit conversion and six channel records.
WmaFormat SurroundLossless() {
  WmaFormat f = StereoV3();
  f.formatTag = WMA_TAG_V3_LOSSLESS;
  f.channels = 6;
  f.channelMask = 0x3F;
  f.sampleRate = 48000;
  f.bitsPerSample = 24;
  // 48000 samples x 6 channels x 3 bytes, the rate of the uncoded samples.
  f.bytesPerSecond = 48000 * 6 * 3;
  return f;
}

// Keeps the stream's rate, so that opening has layout and depth to convert but no rate.
WmaPcmFormat StereoOutput(const WmaFormat& f) {
  WmaPcmFormat o = OutputOf(f);
  o.channels = 2;
  o.channelMask = 0x3;
  o.validBits = 16;
  o.containerBytes = 2;
  return o;
}

TEST(DecoderOpenTest, EveryAllocationFailureIsReportedAndNothingLeaks) {
  WmaFormat stereo = StereoV3();
  stereo.formatTag = WMA_TAG_V3_LOSSLESS;
  const WmaFormat surround = SurroundLossless();
  struct Case {
    const char* name;
    WmaFormat format;
    WmaPcmFormat output;
  };
  // Stereo needs no output conversion; the second case adds the allocations for the output matrix
  // and its scratch areas.
  const Case cases[] = {
      {"stereo", stereo, OutputOf(stereo)},
      {"5.1 to stereo", surround, StereoOutput(surround)},
  };
  for (const Case& c : cases) {
    for (uint64_t failAt = 2;; ++failAt) {  // the first allocation is the instance itself
      // In place before the decoder is created, so the instance and whatever open allocates are
      // counted together.
      wma_test::FailingAllocator allocator(failAt);
      WmaDecoder* d = wma_dec_create();
      ASSERT_NE(d, nullptr);
      uint32_t status = 0;
      int32_t result = wma_dec_open(d, &c.format, &c.output, nullptr, &status);
      // Destroyed before the count is read, also after a failed open: a half-opened decoder must
      // release what it had obtained up to the failure.
      wma_dec_destroy(d);
      EXPECT_EQ(allocator.outstanding(), 0) << c.name << ", allocation " << failAt;
      // The chosen allocation was not reached, so all the earlier ones have been tried and this
      // open must have succeeded.
      if (!allocator.failed()) {
        EXPECT_EQ(result, WMA_OK) << c.name;
        break;
      }
      EXPECT_EQ(result, WMA_E_OUTOFMEMORY) << c.name << ", allocation " << failAt;
    }
  }
}

// What decoding works on is in place once open returns: every channel's
// record, its slices of the shared areas, the output matrix and scratch.
TEST(DecoderOpenTest, LeavesEveryChannelRecordAndTheOutputSideReady) {
  const WmaFormat f = SurroundLossless();
  const WmaPcmFormat o = StereoOutput(f);
  WmaDecoder* d = wma_dec_create();
  ASSERT_NE(d, nullptr);
  uint32_t status = 0;
  ASSERT_EQ(wma_dec_open(d, &f, &o, nullptr, &status), WMA_OK);
  EXPECT_EQ(status, WMA_STATUS_INPUT_NEEDED);
  const WmaCore* core = d->core;
  const uint32_t frame = core->frameSize;
  ASSERT_EQ(frame, 2048u);
  ASSERT_EQ(core->allocChannels, 6u);
  EXPECT_EQ(core->channelRecords, d->channels);
  EXPECT_EQ(core->geometry.outFrameSize, 2048);
  EXPECT_EQ(core->geometry.maxSubframes, 1);
  EXPECT_EQ(core->sizeClassCount, 1u);
  // The coefficient area starts on a 32-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(core->coefArea) % 32, 0u);
  for (uint32_t c = 0; c < 6; ++c) {
    const WmaChannel& ch = d->channels[c];
    EXPECT_EQ(ch.lastQuant, 0x7FFF) << c;
    ASSERT_NE(ch.subframeSizes, nullptr) << c;
    // Entry 0 is the number of subframes and the sizes follow it: one subframe that fills the
    // whole frame.
    EXPECT_EQ(ch.subframeSizes[0], 1u) << c;
    EXPECT_EQ(ch.subframeSizes[1], frame) << c;
    // One shared area cut into frames: channel 3 starts at 3 x 2048 = 6144.
    EXPECT_EQ(ch.coefs, core->coefArea + c * frame) << c;
    // Each channel has one and a half frames here, 3072 values, so channel 2 starts at 6144. Its
    // recon pointer lies 1024 values further in, which leaves half a frame before it and one whole
    // frame from there on.
    EXPECT_EQ(ch.geometry.reconBase, core->geometry.reconBuffer + c * 3 * frame / 2) << c;
    EXPECT_EQ(ch.recon, ch.geometry.reconBase + frame / 2) << c;
    EXPECT_EQ(ch.setup, core->channelSetups + c) << c;
    EXPECT_EQ(ch.llFilterCount, 4) << c;
  }
  EXPECT_EQ(d->layoutConverted, 1u);
  // One row per output channel, not per coded channel.
  EXPECT_EQ(d->matrixRows, 2u);
  EXPECT_EQ(d->to16Bit, 1u);
  EXPECT_EQ(d->ratesDiffer, 0u);
  // No rate conversion is needed, so this buffer is not allocated.
  EXPECT_EQ(d->lastSamples, nullptr);
  EXPECT_NE(d->mixScratch32, nullptr);
  // The second scratch pointer lies in the same area as the first, six entries on, one for each
  // coded channel.
  EXPECT_EQ(d->mixScratch32b, d->mixScratch32 + 6);
  EXPECT_NE(d->transformMatrix, nullptr);
  EXPECT_EQ(d->sideReader, nullptr);
  EXPECT_EQ(core->channelCount, 6u);
  EXPECT_EQ(core->geometry.pcmStore != nullptr, true);
  wma_dec_destroy(d);
}

}  // namespace
