/*
 * Decides whether a stream format and a PCM output can be paired, then turns the stream's header
 * fields into the decoder's working parameters. Configuration copies the fields into the core,
 * resolves the rate options and unpacks the extension bits. Derivation reads what configuration
 * stored, so it must run afterwards, and for versions 1 and 2 it also needs the core's frame size
 * to be set. The rate ratio is worked out separately on the decoder, from the internal rate and
 * the output rate.
 */
#include "wma_config.h"

#include <math.h>

#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_decoder_options.h"
#include "wma_format.h"
#include "wma_pcm_format.h"
#include "wma_result.h"

namespace {

// The acceptance rules differ by these families rather than by single tags, since versions 1 and 2
// share the same limits.
enum TagGroup { kGroupNone, kGroupV12, kGroupV3, kGroupLossless };

TagGroup GroupOf(uint16_t tag) {
  switch (tag) {
    case WMA_TAG_V1:
    case WMA_TAG_V2:
      return kGroupV12;
    case WMA_TAG_V3:
      return kGroupV3;
    case WMA_TAG_V3_LOSSLESS:
      return kGroupLossless;
    default:
      return kGroupNone;
  }
}

bool ValidDepth(uint32_t bits) { return bits == 16 || bits == 20 || bits == 24 || bits == 32; }

// The extension options describe a coded layout: mode 2 or 3 with the
// channel extension.
bool CarriesCodedLayout(uint16_t advanced) {
  // The top three bits must match exactly: 0x2004 qualifies, 0xA004 does not because bit 15 is set
  // as well.
  uint32_t mode = advanced & 0xE000u;
  return (mode == 0x2000u || mode == 0x4000u) && (advanced & 0x0004u);
}

struct CodedLayout {
  uint32_t channels;
  uint32_t mask;
};
// Indexed by the low three bits of advancedOptions2, so eight entries cover every code. Code 0
// means no coded layout and is tested for before the lookup. Each mask has as many bits set as its
// channel count.
const CodedLayout kCodedLayouts[8] = {{0, 0},    {2, 0x3},   {3, 0x7},     {4, 0x33},
                                      {5, 0x37}, {6, 0x3F},  {6, 0x60F},   {8, 0xFF}};

// Both 0 and 1 give 0; 8192 gives 13.
uint32_t FloorLog2(uint64_t v) {
  uint32_t k = 0;
  while (v > 1) {
    v >>= 1;
    ++k;
  }
  return k;
}

// Rounds up, so 6 gives 3, while 0 and 1 give 0. The 64-bit shift lets the loop end for values
// above 2^31.
uint32_t CeilLog2(uint32_t v) {
  uint32_t k = 0;
  while ((1ull << k) < v) ++k;
  return k;
}

// Euclid's method: 48000 and 44100 give 300. The result is nonzero as long as one argument is.
uint32_t Gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

// Each rule returns at its first failure, so their order decides which error a doubly wrong pair
// reports. A zero output rate has no test of its own; the rate rules of every family refuse it
// once the input rate is known to be nonzero.
int32_t wma_dec_check_formats(const WmaFormat* format, const WmaPcmFormat* output, const WmaDecoderOptions* options) {
  if (!format || !output) return WMA_E_INVALIDARG;
  TagGroup group = GroupOf(format->formatTag);
  if (group == kGroupNone) return WMA_E_UNSUPPORTED;
  bool codedLayout = group == kGroupV3 && CarriesCodedLayout(format->advancedOptions) &&
                     (format->advancedOptions2 & 7u) != 0;
  bool advanced = group == kGroupV3 && (format->advancedOptions != 0 || format->advancedOptions2 != 0);
  uint16_t flags = options ? options->flags : 0;
  uint32_t inRate = format->sampleRate;
  uint32_t outRate = output->sampleRate;

  if (group == kGroupLossless && outRate != inRate) return WMA_E_UNSUPPORTED;
  if (group == kGroupV12) {
    if (inRate > 48000 || format->channels > 2 || format->bitsPerSample != 16) return WMA_E_UNSUPPORTED;
  } else if (format->channels > 32) {
    return WMA_E_UNSUPPORTED;
  }
  if (inRate == 0 || format->channels == 0) return WMA_E_UNSUPPORTED;

  if (output->reserved != 0) return WMA_E_UNSUPPORTED;
  if (!ValidDepth(output->validBits)) return WMA_E_UNSUPPORTED;
  // The container may be wider than the samples but not narrower: 20 valid bits need (20 + 7) / 8
  // = 3 bytes.
  if (output->containerBytes < 2 || output->containerBytes > 4 ||
      output->containerBytes < (output->validBits + 7) / 8)
    return WMA_E_UNSUPPORTED;
  if (!ValidDepth(format->bitsPerSample)) return WMA_E_UNSUPPORTED;

  // Bytes per second is a signed 32-bit field of the WAVE format block.
  if (format->bytesPerSecond > 0x7FFFFFFFu || format->blockAlign == 0) return WMA_E_INVALIDARG;

  // With different speaker masks, versions 1 and 2 are refused and lossless may only go to stereo.
  // Version 3 carries on to the channel count rules at the end.
  if (format->channelMask == output->channelMask) {
    if (group == kGroupV12 && format->channels != output->channels) return WMA_E_UNSUPPORTED;
  } else if (group == kGroupV12 || (group == kGroupLossless && output->channels != 2)) {
    return WMA_E_UNSUPPORTED;
  }
  if (group == kGroupLossless && format->channels != output->channels && output->channels != 2)
    return WMA_E_UNSUPPORTED;

  if (options && options->drcMode > 2) return WMA_E_UNSUPPORTED;

  if (group == kGroupLossless && (flags & (WMA_OPT_HALF_RATE | WMA_OPT_DOUBLE_RATE))) return WMA_E_UNSUPPORTED;
  // Any nonzero extension option ties the output to the stream's own rate.
  if (group == kGroupV3 && advanced && outRate != inRate) return WMA_E_UNSUPPORTED;

  // Version 3 can keep its rate or go down by at most a factor of two: 96000 to 48000 passes,
  // 96000 to 44100 does not. The 64-bit products cannot wrap.
  if (group == kGroupV3 &&
      ((flags & WMA_OPT_DOUBLE_RATE) || outRate > inRate || static_cast<uint64_t>(inRate) > 2ull * outRate))
    return WMA_E_UNSUPPORTED;
  // Versions 1 and 2 accept down to a quarter and up to six times the input rate, so 44100 to
  // 11025 and 8000 to 48000 both just pass.
  if (group == kGroupV12 &&
      (static_cast<uint64_t>(inRate) > 4ull * outRate || static_cast<uint64_t>(outRate) > 6ull * inRate))
    return WMA_E_UNSUPPORTED;

  // Fewer output channels are accepted only as a mix to stereo, so stereo to mono is refused. More
  // output channels need a coded layout that supplies them.
  if (output->channels != 2 && output->channels < format->channels) return WMA_E_UNSUPPORTED;
  if (output->channels > format->channels && !codedLayout) return WMA_E_UNSUPPORTED;
  return WMA_OK;
}

// Counts above 8 have no default and return 0, the same as a count of 0.
uint32_t wma_cfg_default_channel_mask(uint32_t channels) {
  static const uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  return channels <= 8 ? kMasks[channels] : 0;
}

// A looser test than the format check: it ignores the tag and lets a sample depth of 0 through.
int32_t wma_cfg_format_plausible(const WmaFormat* format) {
  if (!format) return 0;
  return format->channels >= 1 && format->channels <= 32 && format->sampleRate >= 1 &&
         format->sampleRate <= 384000 && format->blockAlign != 0 && format->bitsPerSample <= 64;
}

void wma_cfg_coded_layout(uint16_t advancedOptions, uint32_t advancedOptions2, uint32_t channels, uint32_t mask,
                          uint32_t* codedChannels, uint32_t* codedMask) {
  uint32_t code = advancedOptions2 & 7u;
  // With options 0x2004 and code 5 the result is six channels with mask 0x3F, whatever the stream
  // header says. Otherwise the header's values pass through.
  if ((advancedOptions & 0xA000u) != 0x8000u && CarriesCodedLayout(advancedOptions) && code != 0) {
    *codedChannels = kCodedLayouts[code].channels;
    *codedMask = kCodedLayouts[code].mask;
    return;
  }
  *codedChannels = channels;
  *codedMask = mask;
}

void wma_fmt_stream_pcm_format(const WmaFormat* format, WmaPcmFormat* out) {
  out->sampleRate = format->sampleRate;
  out->channels = format->channels;
  out->channelMask = format->channelMask;
  out->validBits = format->bitsPerSample;
  out->containerBytes = (format->bitsPerSample + 7u) / 8u;
  out->reserved = 0;
  if (format->formatTag == WMA_TAG_V3)
    wma_cfg_coded_layout(format->advancedOptions, format->advancedOptions2, format->channels, format->channelMask,
                         &out->channels, &out->channelMask);
}

int32_t wma_cfg_configure(WmaCore* core, const WmaFormat* format, const WmaPcmFormat* output, uint16_t* optionFlags) {
  if (!core || !format || !output || !optionFlags) return WMA_E_INVALIDARG;
  // Every tag other than the first two becomes version 3, lossless included. Unknown tags are not
  // refused here, so the format check has to come first.
  int32_t version = format->formatTag == WMA_TAG_V1 ? 1 : format->formatTag == WMA_TAG_V2 ? 2 : 3;
  core->version = version;
  core->encodeOptions = format->encodeOptions;
  core->advancedOptions = format->advancedOptions;
  core->advancedOptions2 = format->advancedOptions2;
  core->sampleRate = format->sampleRate;
  core->bytesPerSecond = format->bytesPerSecond;
  core->bitsPerSample = format->bitsPerSample;
  core->containerBytes = (format->bitsPerSample + 7u) / 8u;
  // Packs the container bytes less one into the low two bits and the depth less one above them:
  // 16-bit samples give 1 | 60 = 61.
  core->sampleFormat = (core->containerBytes - 1) | ((format->bitsPerSample - 1u) * 4u);
  core->outputReserved = output->reserved;
  core->channelCount = format->channels;
  core->channelMask = format->channelMask;
  core->formatMask = format->channelMask;
  uint32_t codedChannels = format->channels;
  uint32_t codedMask = format->channelMask;
  if (version == 3)
    wma_cfg_coded_layout(format->advancedOptions, format->advancedOptions2, format->channels, format->channelMask,
                         &codedChannels, &codedMask);
  // The coded count can differ from channelCount, which keeps the stream's own value. Per-channel
  // storage such as the transform matrices is sized by this one.
  core->allocChannels = static_cast<uint16_t>(codedChannels);
  core->allocMask = codedMask;

  // Version 3 accepts one more bit, 0x0100. A refusal here leaves the caller's flags unchanged,
  // but the core has already been partly filled.
  uint16_t allowed = version == 3 ? 0x078A : 0x068A;
  uint16_t flags = *optionFlags;
  if (flags & ~allowed) return WMA_E_UNSUPPORTED;
  const uint16_t both = WMA_OPT_HALF_RATE | WMA_OPT_DOUBLE_RATE;
  // Halving and doubling together cancel out, and the caller gets the cleaned flags back.
  if ((flags & both) == both) flags = static_cast<uint16_t>(flags & ~both);
  *optionFlags = flags;

  uint32_t rate = format->sampleRate;
  core->internalRate = rate;
  core->downsampled = 0;
  core->upsampled = 0;
  core->rateShift = 0;
  // An explicit option wins over the output rate. A positive rateShift counts halvings and a
  // negative one doublings.
  if (flags & WMA_OPT_HALF_RATE) {
    core->internalRate = rate / 2;
    core->downsampled = 1;
    core->rateShift = 1;
  } else if (flags & WMA_OPT_DOUBLE_RATE) {
    core->internalRate = rate * 2;
    core->upsampled = 1;
    core->rateShift = -1;
  } else if (output->sampleRate != rate && output->sampleRate != 0) {
    // Picks the nearest power of two: 48000 to 22050 has a log2 of about 1.12, so the shift is 1
    // and the internal rate 24000. For 48000 to 44100 the shift is 0 and the internal rate stays
    // as it is.
    int32_t shift = static_cast<int32_t>(lround(log2(static_cast<double>(rate) / output->sampleRate)));
    // Beyond a factor of 2^16 the validation has already refused the pair.
    if (shift > 16) shift = 16;
    if (shift < -16) shift = -16;
    core->rateShift = shift;
    if (shift > 0) {
      core->downsampled = 1;
      core->internalRate = rate >> shift;
    } else if (shift < 0) {
      core->upsampled = 1;
      core->internalRate = rate << -shift;
    }
  }
  core->reducedReconstruction =
      version == 3 && format->formatTag != WMA_TAG_V3_LOSSLESS && core->downsampled ? 1u : 0u;
  if (version != 3) return WMA_OK;

  uint32_t advanced = format->advancedOptions;
  // Cleared first, so a core configured again keeps no extension from an earlier stream.
  core->extMode = 0;
  core->bandExtension = core->bandRecords = core->channelExtension = core->extFrameRecords = core->coefLayer = 0;
  // Bit 14 is not looked at here, so 0x8000 and 0xC000 both select mode 1.
  if ((advanced & 0xA000u) == 0x8000u) {
    core->extMode = 1;
    core->bandExtension = 1;
  } else if ((advanced & 0xE000u) == 0x2000u || (advanced & 0xE000u) == 0x4000u) {
    if (codedChannels > 2) return WMA_E_UNSUPPORTED;
    core->extMode = (advanced & 0xE000u) == 0x2000u ? 2 : 3;
    core->bandExtension = 1;
    core->bandRecords = (advanced & 0x0002u) ? 1 : 0;
    // Together with the limit above, this needs exactly two coded channels; a mono stream drops
    // the bit silently.
    core->channelExtension = (advanced & 0x0004u) && codedChannels >= 2 ? 1 : 0;
    core->extFrameRecords = core->bandRecords || core->channelExtension ? 1 : 0;
    core->coefLayer = (advanced & 0x0001u) ? 1 : 0;
  }
  return WMA_OK;
}

int32_t wma_cfg_derive(WmaCore* core, const WmaFormat* format) {
  if (!core || !format || core->channelCount == 0 || core->sampleRate == 0) return WMA_E_INVALIDARG;
  uint32_t channels = core->channelCount;
  // Bits per sample and channel in Q27. At 16000 bytes per second, two channels and 44100 Hz it is
  // 128000 / 88200, about 1.45. Widening comes before the shift because the scaled value does not
  // fit 32 bits.
  uint64_t bits = (static_cast<uint64_t>(core->bytesPerSecond) * 8u << 27) / (static_cast<uint64_t>(channels) * core->sampleRate);
  if (bits > 0xFFFFFFFFull) bits = 0xFFFFFFFFull;
  core->bitsPerSampleQ27 = static_cast<uint32_t>(bits);
  // Stereo counts 1.6 times and larger layouts 1.48 times, so the 1.45 above becomes about 2.32.
  // This weighted figure selects the table set below.
  uint64_t weighted = channels == 2 ? bits * 16 / 10 : channels > 2 ? bits * 148 / 100 : bits;
  core->weightedBitsQ27 = weighted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(weighted);

  core->packetBits = static_cast<uint32_t>(format->blockAlign) * 8u;
  uint32_t options = core->encodeOptions;
  if (core->version == 3) {
    if (options & 0xDE00u) return WMA_E_UNSUPPORTED;
    core->reservoir = 1;
    // A three-bit exponent, giving 1 to 128 sizes.
    core->subframeSizes = 1u << ((options >> 3) & 7u);
    core->variableSubframes = core->subframeSizes > 1 ? 1 : 0;
    // Wide enough to hold the packet's full bit count: 1024 bytes are 8192 bits and need 14.
    core->offsetWidth = FloorLog2(static_cast<uint64_t>(format->blockAlign) * 8u) + 1;
    core->frameLengthField = (options & 0x0040u) ? 1 : 0;
    core->tableSet = 2;
  } else {
    core->coefsInChannelBuffer = options & 1u;
    core->reservoir = (options >> 1) & 1u;
    uint32_t sizes = 1;
    if ((options & 0x6u) == 0x6u) {
      // A two-bit exponent gives 1 to 8, multiplied by 8 from 4000 bytes per second per channel
      // upwards and by 2 below that.
      sizes = (1u << ((options >> 3) & 3u)) * (core->bytesPerSecond / channels >= 4000 ? 8u : 2u);
      core->variableSubframes = 1;
    }
    // Limits the sizes to one per 128 samples of the frame, so a frame of 2048 allows at most 16.
    uint32_t cap = core->frameSize * 2 / 256;
    if (sizes > cap) sizes = cap;
    core->subframeSizes = sizes;
    // Round(bits per sample per channel x frame / 8), the frame's bytes per channel.
    uint64_t frameBytes = (bits * core->frameSize + (4ull << 27)) >> 30;
    // At 1.45 bits and a frame of 2048 this is 372 bytes, so the width is 8 + 2 = 10. Zero bytes
    // would have no logarithm and take the minimum of 2.
    uint32_t width = frameBytes ? FloorLog2(frameBytes) + 2 : 2;
    core->offsetWidth = width < 2 ? 2 : width;
    core->tableSet = 3;
    // In Q27 the limits are about 0.72 and 1.16 weighted bits. Below 32000 Hz, or from the upper
    // limit on, set 3 stays in place.
    if (core->sampleRate >= 32000) {
      if (core->weightedBitsQ27 < 96636768u)
        core->tableSet = 1;
      else if (core->weightedBitsQ27 < 155692560u)
        core->tableSet = 2;
    }
  }

  // Drops by one for each doubling of the channel count: 30 for mono, 29 for stereo, 27 for six
  // channels.
  core->headroomShift = 30 - CeilLog2(channels);
  // Rounds the depth up to whole bytes, so 20-bit audio gets the 24-bit limits 8388607 and
  // -8388608. A depth of zero or above 32 falls back to 16 bits.
  uint32_t wholeBits = (static_cast<uint32_t>(core->bitsPerSample) + 7u) / 8u * 8u;
  if (wholeBits == 0 || wholeBits > 32) wholeBits = 16;
  core->largestSample = static_cast<int32_t>((1ull << (wholeBits - 1)) - 1);
  core->smallestSample = static_cast<int32_t>(-static_cast<int64_t>(1ull << (wholeBits - 1)));
  core->sampleMax = core->largestSample;
  core->sampleMin = core->smallestSample;
  return WMA_OK;
}

int32_t wma_cfg_rate_ratio(WmaDecoder* decoder, uint32_t internalRate, uint32_t outputRate) {
  if (!decoder || internalRate == 0 || outputRate == 0) return WMA_E_INVALIDARG;
  decoder->outputRate = outputRate;
  // An exact doubling is flagged on its own and leaves ratesDiffer at 0, so the two flags are
  // never set together.
  decoder->doubleRate = static_cast<uint64_t>(outputRate) == 2ull * internalRate ? 1u : 0u;
  decoder->ratesDiffer = !decoder->doubleRate && outputRate != internalRate ? 1u : 0u;
  decoder->downsample = decoder->ratesDiffer && outputRate < internalRate ? 1u : 0u;
  uint32_t divisor = Gcd(internalRate, outputRate);
  // Lowest terms keep the ratio exact in small integers: 48000 to 44100 becomes 160 to 147.
  decoder->inTerm = internalRate / divisor;
  decoder->outTerm = outputRate / divisor;
  decoder->phase = 0;
  // Nearly equal rates with no common factor, such as 44100 and 44101, are refused here. The
  // decoder's fields have been overwritten by then.
  if (decoder->inTerm > 9999 || decoder->outTerm > 9999) return WMA_E_UNSUPPORTED;
  return WMA_OK;
}
