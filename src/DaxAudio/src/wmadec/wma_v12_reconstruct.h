#ifndef WMA_V12_RECONSTRUCT_H
#define WMA_V12_RECONSTRUCT_H

// Versions 1 and 2: a coded channel's quantised levels to spectral
// coefficients (Q5, a value v stored as v x 32) over the whole subframe, by
// one of two routines the stream's options choose: the LPC path (spectral
// envelope from the envelope codes) and the scale-factor path with noise
// substitution. Both fill below the coded range with noise, dither the coded
// levels, put noise into the substituted bands and faint noise above the
// coded range, all from the core's one generator, drawn in coefficient order
// (with noise substitution off the LPC path draws nothing and writes zeros
// outside the coded range).
//
// Inputs: the channel's `levels` (one per coded coefficient that is not in a
// noise band, from coefStart on), `geometry.codedSize`, the noise flags,
// powers and amplitudes; the core's gain (`quantFactor`), `noiseScale`, the
// coded range, the noise boundary and the current band layout. Output: the
// channel's `coefs`, `geometry.codedSize` values.

#include <stdint.h>

struct WmaChannel;
struct WmaCore;

// The LPC path: w(i) = envelope[i] / envelopeMax. 0, or 0x80040002 before
// anything is written when the envelope maximum is 0, the channel has no
// coefficients, levels or envelope, or the coded range does not fit it.
int32_t wma_rec_reconstruct_lpc(WmaCore* core, WmaChannel* channel, const uint32_t* envelope);

// The scale-factor path (noise substitution on): every coefficient weighted
// by the gain of the band that holds it. 0, or 0x80040002 before anything is
// written for an empty subframe or frame, missing levels, scale factors or
// band layout.
int32_t wma_rec_reconstruct_sf(WmaCore* core, WmaChannel* channel);

// The noise amplitudes of the scale-factor path: each noise band's mean
// squared band gain relative to the last noise band's, as a normalised
// (exponent, mantissa) pair (the last band 1.0, (30, 2^30)); the noise-band
// count to flags[0]. 0 or 0x80040002 (no band layout).
int32_t wma_rec_noise_band_amplitudes_sf(WmaCore* core, WmaChannel* channel);

// Levels the run-level decoding delivers for the channel: the coded range
// less its noise bands (the whole coded range without noise substitution).
int32_t wma_rec_coded_level_count(const WmaCore* core, const WmaChannel* channel);

#endif  // WMA_V12_RECONSTRUCT_H
