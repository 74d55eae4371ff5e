#ifndef WMA_CORE_H
#define WMA_CORE_H

// The core decoder record of an instance: stream parameters, running state
// and the buffers the reconstruction works on. Allocated zero-filled with
// the decoder's opening and released by WmaCore_destroy; every pointer owns
// what it points to unless noted. The entropy and reconstruction stages add
// their fields as they land.

#include <stdint.h>

#include "wma_geometry.h"
#include "wma_ll_filters.h"
#include "wma_ll_state.h"
#include "wma_v12_noise.h"

struct WmaChannel;
struct WmaChannelGroup;
struct WmaChannelSetup;
struct WmaDecoder;
struct WmaDrc;

// Kernel slots of the core. Their exact signatures are fixed by the stages
// that install them.
typedef int32_t (*WmaCoreKernel)(WmaCore* core, void* arg);

struct WmaCore {
  uint64_t quantFactor;          // quantiser factor of the subframe (packed gain)
  uint32_t highBandSubst;        // high-band substitution on
  uint32_t bitsPerSampleQ27;     // bits per sample per channel, Q27
  uint32_t weightedBitsQ27;      // weighted for stereo (x1.6) or more (x1.48)
  int32_t version;               // 1, 2 or 3
  uint32_t encodeOptions;        // the stream's 16-bit encoder option word
  uint32_t advancedOptions;
  uint32_t advancedOptions2;
  uint32_t state;                // 3 start/after reset, 6 sequence break or packet exhausted, 7 decoding
  uint32_t sampleRate;
  uint32_t bytesPerSecond;
  uint32_t containerBytes;
  uint32_t sampleFormat;
  uint32_t outputReserved;
  uint32_t channelMask;          // coded mask
  uint32_t allocMask;
  uint32_t formatMask;
  int16_t lfeIndex;              // low-frequency channel index, -1 none
  uint16_t bitsPerSample;
  uint32_t lossless;
  uint32_t reservoir;            // bit reservoir: packets carry headers
  uint32_t variableSubframes;
  uint32_t subframeSizes;        // number of subframe sizes
  uint32_t frameSize;            // F, samples per frame
  uint32_t log2FrameSize;
  uint32_t coefsInChannelBuffer;
  uint32_t tableSet;             // run-level table set 1..3
  int32_t quantStep;             // quantiser step in dB (64 after reset)
  WmaChannel* channelRecords;    // the decoder's channel array (not owned)
  uint32_t frameCounter;         // frames started
  int32_t expectedSequence;      // versions 1/2 without packet headers: the packet decoded last
  uint32_t frameStartBits;       // the main reader's consumed bits when the frame started
  uint32_t downsampled;
  uint32_t upsampled;
  uint32_t internalRate;
  int32_t rateShift;
  uint32_t reducedReconstruction;
  int32_t readyStart;            // window of samples ready for output
  int32_t readyEnd;
  uint32_t extensionDelay;
  // Kernel slots: dequantiser, coefficient step, PCM store, post-processing,
  // DCT-IV, extension transform, four lossless kernels, two extension steps,
  // FFT, inverse real FFT, sample writer, sample reader.
  WmaCoreKernel dequantizer;
  WmaCoreKernel coefStep;
  WmaCoreKernel pcmStore;
  WmaCoreKernel postHook;
  WmaCoreKernel dct4;
  WmaCoreKernel extensionTransform;
  WmaCoreKernel llKernels[4];
  WmaCoreKernel extensionSteps[2];
  WmaCoreKernel fft;
  WmaCoreKernel inverseRealFft;
  WmaCoreKernel writeSample;
  WmaCoreKernel readSample;
  WmaDrc* drc;                   // dynamic-range-control state (owned)
  uint32_t groupCount;
  WmaChannelGroup* groups;       // channel-group records (owned)
  // Default channel matrices by channel count k = 1..transformMatrixCount:
  // entry k holds k row pointers (version 3; the table and rows of k >= 7 owned).
  const int32_t*** transformMatrices;
  uint32_t transformMatrixCount;
  int16_t listedCount;           // channels of the current tile
  int16_t* listedChannels;       // (owned)
  uint32_t extensionFrames;      // version 3: extension frames present
  uint32_t frameLengthField;     // frames carry a length field (option 0x0040)
  uint32_t frameLength;          // its value for the current frame
  int32_t largestSample;         // 2^(b-1) - 1, b the bits per sample
  int32_t smallestSample;        // -2^(b-1)
  uint32_t headroomShift;        // 30 - ceil(log2 channels)
  // Extension flags: extension mode, band extension, per-subframe band
  // records, channel extension, extension frames, coefficient layer.
  uint32_t extMode;
  uint32_t bandExtension;
  uint32_t bandRecords;
  uint32_t channelExtension;
  uint32_t extFrameRecords;
  uint32_t coefLayer;
  uint32_t resetMarks[2];        // set by every reset, consumed by the extension stages
  uint32_t sideActive;           // the core's copy of the decoder's sideActive

  // Opening parameters the bit reader and the core's stages read.
  uint32_t offsetWidth;          // W, width of the packet's spill-over field
  uint32_t packetBits;           // block align x 8: every packet's size, also of one given in pieces
  uint16_t channelCount;         // current channel count
  uint16_t allocChannels;        // allocated channel count

  // Band tables (one entry per size class; the current class below).
  uint32_t sizeClassCount;
  int32_t* classBandCounts;      // (owned)
  int32_t* classBandEdges;       // 29 words per class (owned)
  int32_t* classLowLimits;       // (owned)
  int32_t* classHighValues;      // (owned)
  uint8_t*** classBandMaps;      // [source class][target class] -> 28 band indices (owned)
  int32_t bandCount;
  int32_t* bandEdges;            // into classBandEdges (not owned)
  int32_t lowBandLimit;
  int32_t levelBits;             // widest level the entropy decoder may produce
  int32_t levelMax;
  // Versions 1 and 2 without scale factors: the envelope codebook, 10 rows
  // of 16 Q30 values (not owned: the table registry's).
  const int32_t* lspCodebook;
  WmaNoiseGenerator noiseGen;    // versions 1 and 2: noise fill and dither

  // Lossless path.
  WmaMcFilter llMcFilter;
  int32_t* llMcFrame;            // one sample instant of every channel (owned)
  int32_t* llMcFlags;            // coded flags in, predictions out (owned)
  uint32_t llLmsSend;            // filters restart from the sent coefficients
  uint32_t llMcSend;
  uint32_t llDeemphOrder;
  uint32_t llOptionLpc;
  int32_t sampleMax;             // 2^(B-1) - 1, B the bits rounded up to bytes
  int32_t sampleMin;
  WmaLlConfig ll;                // what the lossless subframe header set

  WmaChannelSetup* channelSetups;  // one per channel (owned)
  // Coefficients of every coded channel, coefAreaFrame words each, 32-byte
  // aligned for the transforms (owned).
  int32_t* coefArea;
  uint32_t coefAreaFrame;

  // Frame geometry, window and PCM delivery (wma_geometry.h).
  WmaCoreGeometry geometry;
};

// A zero-filled core with the constructor's defaults; null when memory runs out.
WmaCore* WmaCore_create();
// Releases everything the core owns and the core itself; null is ignored.
void WmaCore_destroy(WmaCore* core);

// Gives every allocated channel four lossless filters of capacity 256
// (llFilterCount 4), each reset; the first failure (0x8007000E) or the last
// reset's result. What was allocated stays with the channels.
int32_t wma_core_alloc_lms_filters(WmaCore* core, WmaChannel* channels);
// Frees every channel's four filters and the channel array; null is ignored.
void wma_core_destroy_channels(WmaCore* core, WmaChannel* channels);

#endif  // WMA_CORE_H
