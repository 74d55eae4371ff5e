#ifndef WMA_GEOMETRY_H
#define WMA_GEOMETRY_H

// The frame geometry of the reconstruction: per-channel subframe layouts,
// the frame's tile list, each channel's window bounds and cursors, and the
// positions of the output side. The core embeds one WmaCoreGeometry
// (`geometry`) and every channel one WmaChannelGeometry (`geometry`); the
// arrays they point to are allocated by wma_rec_alloc_geometry and released
// by wma_rec_free_geometry.

#include <stdint.h>

struct WmaCore;
struct WmaDecoder;

// floor(log2 v), -1 for 0.
inline int32_t wma_floor_log2(uint32_t v) {
  int32_t k = -1;
  while (v) {
    v >>= 1;
    ++k;
  }
  return k;
}

// Most subframes a channel's frame can be cut into.
enum { WMA_MAX_SUBFRAMES = 32, WMA_LAYOUT_SLOTS = 2 };

// One channel's cut of a frame. entries[0] is the last size of the previous
// frame, entries[1 .. count] the sizes of this frame, entries[count + 1] the
// first size of the next frame when it is known (versions 1 and 2).
struct WmaSubframeLayout {
  int16_t count;
  int16_t fillPos;     // samples of the frame already given to subframes
  uint8_t newEnvelope; // the tile's scale factors are new (not the saved ones)
  uint8_t firstFrame;  // versions 1 and 2: set by the frame layer for the stream's first frame
  int16_t entries[WMA_MAX_SUBFRAMES + 2];
};

// Size of subframe i (i from -1, the previous frame's last, to count).
inline int16_t wma_layout_size(const WmaSubframeLayout* layout, int32_t i) {
  return (i >= -1 && i <= WMA_MAX_SUBFRAMES) ? layout->entries[i + 1] : 0;
}

// One tile: the channels whose current subframe starts at the same position
// with the same size.
struct WmaTileEntry {
  const WmaSubframeLayout* layout;  // layout of the last channel placed in the tile
  uint32_t index;                   // the subframe's index in that layout
  int32_t size;                     // coded size
  int32_t start;                    // position within the frame
  int32_t channelCount;
  uint32_t channelMask;
  uint8_t bwxFlag;                  // written by the tile driver, not by the list builder
  int32_t freqLimit;
};

// Sample writer and reader of a PCM format: sample index, not byte offset.
typedef int32_t (*WmaWriteSampleFn)(WmaCore* core, uint8_t* out, int32_t index, int32_t value);
typedef int32_t (*WmaReadSampleFn)(WmaCore* core, const uint8_t* in, int32_t index);
// Stores n interleaved frames of the output channels at out.
typedef int32_t (*WmaPcmStoreFn)(WmaCore* core, uint8_t* out, int32_t n);
// The post-processing hook of the PCM delivery: may lower *count; a negative
// result aborts the delivery.
typedef int32_t (*WmaPostHookFn)(void* context, WmaCore* core, uint32_t* count);

// What the extension-frame ring offers the frame geometry and the delivery.
// With extension frames on (extFrameMode), windowed subframes are not the
// output: the ring lays out its own records over the channels' areas,
// synthesises them and delivers their PCM. The ring installs these when it
// is built for a stream; with extension frames on and no ring installed, the
// set-up and the delivery refuse the stream (0x80040000). Called on the
// decoding thread.
struct WmaExtRingServices {
  void* ring;
  // Prepares channel c for the records of a new frame (its first tile).
  int32_t (*prepareChannel)(void* ring, WmaCore* core, int32_t channel);
  // Samples of channel c's area that precede the frame's first subframe.
  int32_t (*writeOffset)(void* ring, int32_t channel);
  // The start-up drop is set (skipLeft and skipStoredValue hold it).
  void (*startDelaySet)(void* ring, WmaCore* core);
  // The sample clock was lowered by amount: stored positions follow.
  void (*clockLowered)(void* ring, int32_t amount);
  // Delivers PCM from the records, with wma_rec_get_pcm's arguments and
  // results.
  int32_t (*deliver)(void* ring, WmaCore* core, void* hookContext, uint16_t* count, uint8_t* buffer,
                     uint32_t bufferBytes, uint32_t storeChannels, int32_t flush);
  // Channels the set-up reconstructs directly (all of them without the
  // channel extension, else its source channels); the others only the ring
  // reconstructs.
  int32_t directChannels;
};

struct WmaCoreGeometry {
  // Stream geometry (set by the configuration).
  int32_t maxSubframes;       // N, largest subframe count per frame
  int32_t minSubframeSize;    // S = F / N
  int32_t outFrameSize;       // Fo
  int32_t outWindowSize;      // 2F scaled
  int32_t outCoefLimit;
  int32_t coefStartFull, coefEndFull;
  int32_t coefStart, coefEnd;
  int32_t noiseCoding;
  float highFreq;
  int32_t highBandStart, highBandValue;
  int32_t outShift;           // 5

  // Tiles of the current frame.
  int32_t tileCount;
  WmaTileEntry* tileList;     // channels x WMA_MAX_SUBFRAMES entries (owned)
  int32_t tileIndex;
  int32_t* tilePendingPos;    // per channel (owned)
  int32_t* tilePendingIndex;  // per channel (owned)
  uint32_t tileMode[6];
  uint32_t auxInFrame, layerInFrame, layerCfgInFrame, chxInFrame, bwxInFrame;
  uint32_t extFrameMode;      // extension-frame records (their ring prepares the channels)
  WmaExtRingServices extRing; // installed by the ring (not owned)

  // Lossless subframe overlap switches and the coefficient layer's limit.
  uint32_t llSubframe, llKeepLeft, llKeepRight;
  uint32_t layerOverlapLimitOn;
  int32_t layerOverlapLimit;  // hundredths of a second

  // Positions.
  uint32_t streamPhase;       // 3 until the first frame is delivered, then 1
  int32_t sampleClock;
  int32_t extBlockShift;      // headroom shift of the extension work block

  // Reconstruction buffer and delivery.
  int32_t* reconBuffer;       // channels x 3Fo/2 samples (owned)
  int32_t readPos, writePos;
  int32_t* reconPos;          // per channel (owned)
  int32_t* skipLeft;          // per channel (owned)
  int32_t skipStored, skipStoredValue, skipFromOverlap;
  int32_t llAvailable;
  uint16_t llDelivered;
  int16_t* llCounts;          // per channel (owned)
  uint8_t** llOutputs;        // per-channel destinations of the lossless store (not owned)
  uint32_t outChannels, outMask;
  uint32_t savedChannels, savedMask, layoutSwapped;
  uint32_t bytesPerSample, containerBits;
  uint32_t sampleFormat;      // (bytes - 1) | (bits - 1) x 4 for integer PCM, else 0
  uint32_t pcmKind;           // 0 integer PCM
  WmaPcmStoreFn pcmStore;
  WmaWriteSampleFn writeSample;
  WmaReadSampleFn readSample;
  WmaPostHookFn postHook;
};

struct WmaChannelGeometry {
  WmaSubframeLayout layouts[WMA_LAYOUT_SLOTS];
  int16_t codedSize;
  uint16_t outSize;
  int32_t outSize32;
  int16_t leftOvlStart, leftOvlEnd, rightOvlStart, rightOvlEnd;
  int32_t codedCoefCount;
  int32_t samplePos;
  uint32_t nonzero;
  int32_t* reconBase;
  int16_t fillPos;
  int32_t* reconCursor;
  int32_t* frameCursor;
  int32_t* pcmCursor;
  int32_t pcmRequest;
  int32_t winSin, winCos, winSinPrev, winCosPrev, winStep;
  // The subframe last marked finished by the output count's variant
  // (wma_rec_compute_output_count_alt): the mark and its left overlap start.
  uint32_t finishedMarked;
  int16_t finishedStart;
};

// Allocates the tile list, the per-channel arrays and the reconstruction
// buffer for the core's channel count and out frame size, and points each
// channel's reconstruction base and cursors at its area (+ Fo/2).
// 0x8007000E when memory runs out (what was allocated is released by
// wma_rec_free_geometry); 0x80070057 for a frame size that does not fit the
// 16-bit sample positions.
int32_t wma_rec_alloc_geometry(WmaCore* core);
void wma_rec_free_geometry(WmaCore* core);

#endif  // WMA_GEOMETRY_H
