#ifndef WMA_NOISE_BANDS_H
#define WMA_NOISE_BANDS_H

// Noise substitution of versions 1 and 2: at low rates the high bands of a
// subframe may be replaced by noise. The subframe header says, per coded
// channel, which bands from the core's high band value on are replaced and
// at which power; once the channel's envelope is known, each replaced band
// gets its amplitude relative to the last replaced band.

#include <stdint.h>

struct WmaCore;
struct WmaChannel;
struct WmaDecoder;

// The noise syntax of the subframe header (the subframe parser's noise
// reader): the flags of every channel of the stream, then the powers of
// every coded channel with noise bands. Resumable: each channel's flags and
// each power are read whole or not at all, 0x80040004 returns with the
// channel and band kept. 0x80040000 without the noise-power code,
// 0x80040002 for a band layout the flags cannot index.
int32_t wma_nss_read_bands(WmaDecoder* decoder);

// The noise amplitudes of every coded channel from its envelope
// (WmaChannel::envelope) over its noise bands: the square root of the ratio
// of each band's mean squared envelope to the last band's, the last band
// 1.0. A band with no energy gets amplitude 0, a band that covers no
// coefficient is skipped with amplitude 0. Result 0, or 0x80040002 when a
// coded channel with noise bands has no envelope.
int32_t wma_nss_band_amplitudes(WmaDecoder* decoder);

// The amplitude pair (exponent, mantissa) of one band from its mean pair
// and the last band's, both as the means of wma_nss_band_mean; exposed for
// the tests.
void wma_nss_amplitude(int32_t meanExponent, uint32_t meanMantissa, int32_t lastExponent, uint32_t lastMantissa,
                       int32_t* exponent, int32_t* mantissa);

// The mean pair of a band from its summed squared envelope and width:
// the mean is mantissa x 2^(42 - exponent), the mantissa in [2^30, 2^31);
// (0, 0) when the sum or the width is 0.
void wma_nss_band_mean(uint64_t sum, uint32_t width, int32_t* exponent, uint32_t* mantissa);

// T[k] = 2^30 x sqrt(1 + k/256), k = 0..256: the square-root table of the
// amplitudes, which the reconstruction interpolates in too.
const uint32_t* wma_nss_sqrt_table();

#endif  // WMA_NOISE_BANDS_H
