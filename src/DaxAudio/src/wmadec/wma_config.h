#ifndef WMA_CONFIG_H
#define WMA_CONFIG_H

// Stream configuration at opening: which pairs of stream and output format
// the decoder accepts, the layout the stream is coded in, the PCM layout it
// decodes to, the core's configuration and derived values, and the ratio of
// the output rate conversion. Opening runs them in this order; each is also
// usable alone (the codec class checks formats before it creates anything).

#include <stdint.h>

struct WmaCore;
struct WmaDecoder;
struct WmaDecoderOptions;
struct WmaFormat;
struct WmaPcmFormat;

// Whether the decoder can turn format into output (options may be null):
// 0, 0x80070057 (missing format, negative bytes per second, block align 0)
// or 0x80040000 (tag, rates, channels, bit depths, masks or options it does
// not decode).
int32_t wma_dec_check_formats(const WmaFormat* format, const WmaPcmFormat* output, const WmaDecoderOptions* options);

// The speaker mask a stream of channels has when its format names none:
// 1 -> 0x4, 2 -> 0x3, 3 -> 0x7, 4 -> 0x33, 5 -> 0x37, 6 -> 0x3F,
// 7 -> 0x13F, 8 -> 0x63F, others 0.
uint32_t wma_cfg_default_channel_mask(uint32_t channels);

// 1 when format has 1..32 channels, a rate of 1..384000 Hz, a nonzero block
// align and at most 64 bits per sample; else 0.
int32_t wma_cfg_format_plausible(const WmaFormat* format);

// The channels and mask a version-3 stream is coded with: from the layout
// code c = advancedOptions2 & 7 (1..7: 2/0x3, 3/0x7, 4/0x33, 5/0x37, 6/0x3F,
// 6/0x60F, 8/0xFF) when the extension options carry a coded layout (mode 2
// or 3 with the channel extension), else the format's own.
void wma_cfg_coded_layout(uint16_t advancedOptions, uint32_t advancedOptions2, uint32_t channels, uint32_t mask,
                          uint32_t* codedChannels, uint32_t* codedMask);

// The PCM layout format decodes to before any output conversion: the
// format's rate, bits (as valid bits) in whole bytes; for tag 0x162 the
// coded layout's channels and mask.
void wma_fmt_stream_pcm_format(const WmaFormat* format, WmaPcmFormat* out);

// Stores format, output and option flags in the core: version, rates and the
// internal (reconstruction) rate, the coded and allocated layout, sample
// format, extension flags. *optionFlags loses 0x0002 and 0x0008 when both are
// set (they cancel). 0, or 0x80040000 for option bits the version does
// not know, or for more than 2 coded channels in extension modes 2 and 3.
int32_t wma_cfg_configure(WmaCore* core, const WmaFormat* format, const WmaPcmFormat* output, uint16_t* optionFlags);

// Derives the stream parameters from the format and the core's frameSize:
// bits per sample (Q27, plain and weighted), bit reservoir, subframe sizes,
// W (offsetWidth), frame-length field, run-level table set, headroom shift
// and sample range. 0, or 0x80040000 for version-3 encode options it does
// not decode (any of 0xDE00).
int32_t wma_cfg_derive(WmaCore* core, const WmaFormat* format);

// The rate conversion between the internal rate and the output rate: exact
// doubling when output = 2 x internal; otherwise differing rates (and
// downsampling when output < internal) in the reduced ratio inTerm :
// outTerm. Stored in the decoder's doubleRate, ratesDiffer, downsample,
// inTerm, outTerm, outputRate. 0, or 0x80040000 when a reduced term is above
// 9999.
int32_t wma_cfg_rate_ratio(WmaDecoder* decoder, uint32_t internalRate, uint32_t outputRate);

#endif  // WMA_CONFIG_H
