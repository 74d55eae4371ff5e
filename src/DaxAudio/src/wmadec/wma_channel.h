#ifndef WMA_CHANNEL_H
#define WMA_CHANNEL_H

#include <stdint.h>

#include "wma_geometry.h"
#include "wma_ll_filters.h"
#include "wma_syntax_state.h"

struct WmaChannelSetup;

// The noise bands of a version 1 or 2 subframe: flags[0] is the number of
// noise bands, flags[b] (b from the core's high band value on) 1 for a band
// replaced by noise; one power and one amplitude per noise band, in order.
// An amplitude is ampMantissa x 2^-ampExponent.
struct WmaChannelNoise {
  uint8_t flags[29];
  int32_t powers[28];
  int32_t ampExponent[28];
  int32_t ampMantissa[28];
};

// One coded channel of a decoder; the decoder owns an array of them (the
// core points at it). Pointers own what they point to unless noted. Later
// stages add their fields here.
struct WmaChannel {
  uint32_t coded;            // the channel carries coefficients in this tile
  int32_t lastQuant;         // last quantiser value, 0x7FFF = not yet known
  int16_t prevSize;          // previous subframe size
  int16_t curSize;           // current subframe size
  int16_t nextSize;          // next subframe size
  int16_t subframeIndex;     // subframe within the frame
  int16_t inFrameMark;       // in-frame mark
  int32_t* coefs;            // coefficient buffer (not owned: in the core's area)
  int32_t* recon;            // reconstruction pointer (not owned)
  // Subframe-size list: count in front, then sizes (subframe sizes + 2 entries).
  uint16_t* subframeSizes;

  // Lossless prediction state.
  WmaLmsFilter llFilters[4];
  int16_t llFilterCount;     // filters in use, 1 to 4
  uint32_t llMean;           // running mean of the residual coder
  int32_t llFastLeft;        // high-speed samples left for the next subframe
  int32_t llTransient;       // transient position, -1 none
  int32_t llTransientAux[2]; // cleared with the transient
  int32_t llDeemphHist[4];   // de-emphasis history
  int32_t llLpcHist[40];     // LPC history
  uint32_t llHighSpeed;      // filters were left at high update speed
  int32_t llLpcCoefs[32];    // LPC synthesis coefficients
  int32_t llSamplesDone;     // lossless samples rebuilt in the frame

  // Quantisation (versions 1 and 2 band gains).
  int32_t maxScaleFactor;    // largest scale factor of the subframe
  int32_t* scaleFactors;     // per band (not owned)

  WmaChannelSetup* setup;    // the channel's set-up words (not owned: the core's array)

  // Versions 1 and 2: noise substitution and the LPC envelope.
  WmaChannelNoise noise;
  uint32_t* envelope;        // one Q21 value per coefficient (not owned: the caller's buffer)
  uint32_t envelopeMax;      // largest of the first coded-size values
  const int32_t* levels;     // quantised levels of the subframe, coefStart first (not owned)
  int32_t levelCount;        // entries of levels

  // Subframe layouts, window bounds and cursors (wma_geometry.h).
  WmaChannelGeometry geometry;
  // Quantiser modifier and scale factors as the tile header read them.
  WmaChannelSyntax syntax;
};

#endif  // WMA_CHANNEL_H
