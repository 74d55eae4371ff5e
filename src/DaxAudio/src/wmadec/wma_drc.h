#ifndef WMA_DRC_H
#define WMA_DRC_H

// Dynamic-range control: the frame's DRC code applied as a gain, the
// stream's average level brought to a target and its peaks compressed
// above a knee, the gain smoothed and limited. Works in place on the 32-bit
// samples of all channels, one gain per sample instant. All per-sample work
// is integer: the level-to-gain mapping is precomputed in 1025-entry tables.

#include <stdint.h>

struct WmaCore;
struct WmaDecoder;
struct WmaPcmFormat;

// Level types: 1 dB in Q20 (0 = full scale), 2 a linear amplitude at the
// stream's sample scale, 3 a linear amplitude on a 16-bit scale.
enum { WMA_DRC_LEVEL_DB = 1, WMA_DRC_LEVEL_SAMPLE = 2, WMA_DRC_LEVEL_16BIT = 3 };

struct WmaDrcSettings {
  int32_t peakTargetType, avgTargetType;
  int32_t compress;
  int32_t reserved0;
  int32_t avgTarget, reserved1;
  int32_t peakTarget, reserved2;
  int32_t kneeLevel;       // Q20 dB, relative to the peak target
  int32_t followCode, followCodeAlt;
  int32_t perCurve;
  const double* curve;     // pairs (input dB, output dB), or null (not owned)
  int32_t curvePoints;
  int32_t smoothing, attackMs, releaseMs;
  int32_t layoutCheck;
  int32_t optionA, optionB;
  int32_t timeCMs, timeDMs;
  int32_t delayOn, delayMs, delayMode, delaySplit;
  int32_t compressPeaks;
  int32_t tables;
  int32_t autoTargets;
};

struct WmaDrcStreamInfo {
  int32_t peakRefType, avgRefType;
  int32_t peakRef, reserved0;
  int32_t avgRef, reserved1;
  int32_t hasFormat;
  int32_t rate;
  int32_t infoChannels;
  int32_t reserved2;
  int32_t infoBits;
  void* core;
};

struct WmaDrc {
  WmaDrcSettings settings;
  int32_t drcChannels;
  int32_t scaleShift;      // left shift from the sample scale to 24 bits (right when negative)
  int32_t attackTake, attackKeep, attackMaxLen;
  int32_t releaseTake, releaseKeep, releaseMaxLen;
  int32_t curGain;         // Q20
  int32_t offset, ratio, threshold;
  int32_t curveCount;
  int32_t* fixedGain;
  int32_t* compresses;
  int32_t* slopeShift;
  int32_t* peakLimit;
  int32_t** gainTable;     // per curve 1025 entries, or null
  int32_t** slopeTable;
  double* curve;           // triples (input, output, slope), or null
  int32_t curvePoints;
  void* core;
};

void wma_drc_default_settings(WmaDrcSettings* settings);
void wma_drc_clear_stream_info(WmaDrcStreamInfo* info);
void wma_drc_clear(WmaDrc* state);
// Frees what the state owns and zeroes it; null is ignored.
void wma_drc_free(WmaDrc* state);

// (Re)configures the state. The info and settings records take the
// fix-ups of their references and targets. 0x80070057 for invalid
// settings, info or curve; 0x80040000 for more than one curve, or the
// compressor, without tables; 0x8007000E when memory runs out.
int32_t wma_drc_setup(WmaDrc* state, const WmaPcmFormat* format, WmaDrcStreamInfo* info, WmaDrcSettings* settings);

// Builds the gain and slope tables of one curve; 0 or 0x8007000E.
int32_t wma_drc_build_gain_curve(WmaDrc* state, int32_t curve);

// The decoder's output gain, applied on top in every mode when on (never
// for lossless streams).
struct WmaDrcOutputGain {
  int32_t on;
  int32_t lossless;
  float gain;
};

// Processes n samples of each of drcChannels channels in place with the
// frame's DRC code; mode 1 uses curve 0, mode 2 curve 1, mode 0 only the
// output gain. 0 or 0x80070057.
int32_t wma_drc_apply(WmaDrc* state, int32_t* const* channels, uint8_t code, int32_t mode, int32_t n,
                      const WmaDrcOutputGain* output);

// Open's set-up of a version-3 stream's dynamic-range control, for a
// nonzero DRC mode: the stream's references and the client's targets from
// the options' parameters (0, 1: peak and average reference; 2, 3: average
// and peak target; linear amplitudes on a 16-bit scale), the two automatic
// curves, at the smaller of the reconstruction and output rates and the
// output's channel count. Replaces the core's state and sets drcActive.
// Nothing for other streams or mode 0. 0, 0x80070057 or 0x8007000E.
int32_t wma_dec_setup_drc(WmaDecoder* decoder);

// The PCM delivery's post-processing hook (context: the WmaDecoder): the
// decoder's DRC state (WmaCore::drc, nothing without one) applied with the
// frame's DRC code and the decoder's DRC mode to *count samples at each
// channel's pcmCursor. Result 0 or the apply's failure.
int32_t wma_dec_post_process(void* context, WmaCore* core, uint32_t* count);

// Tables and conversions, exposed for the tests: the code table's Q20 gain
// of a DRC code; the Q30 smoothing coefficient of a time at a rate; the
// number of blocks of n samples; the linear Q20 gain of a Q20 dB value.
int32_t wma_drc_code_gain(uint8_t code);
int32_t wma_drc_time_coefficient(int32_t rate, int32_t ms);
int32_t wma_drc_block_count(int32_t n);
int32_t wma_drc_linear_gain(int32_t db);

#endif  // WMA_DRC_H
