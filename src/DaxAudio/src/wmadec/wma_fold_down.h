#ifndef WMA_FOLD_DOWN_H
#define WMA_FOLD_DOWN_H

// Stereo fold-down of a multichannel layout: a matrix from the two layouts'
// speaker angles, reduced to a left, a right and a mono surround row; a
// 90-degree phase-shift (Hilbert) filter for the surround, two delay lines
// that keep the front channels aligned with it, and a soft-knee limiter
// after the surround is added to the left and taken from the right. The
// decoder takes only the three rows at open; the stream processing below is
// offered whole for float and PCM blocks. Single precision except where a
// routine says otherwise. One record per user, no lock.

#include <stdint.h>

// A PCM layout, six words.
struct WmaFoldPcmFormat {
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t channelMask;
  uint32_t validBits;
  uint32_t containerBytes;  // (validBits + 7) / 8
  uint32_t isFloat;
};

// Sample types of a PCM descriptor. All little-endian signed but 8-bit.
enum WmaFoldSampleType : uint32_t {
  WMA_FOLD_FLOAT = 0,
  WMA_FOLD_PCM16 = 1,        // 2 bytes, 12 to 16 bits
  WMA_FOLD_PCM24_PACKED = 2, // 3 bytes, 20 to 24 bits
  WMA_FOLD_PCM24_IN_32 = 3,  // 4 bytes, 24 bits
  WMA_FOLD_PCM32 = 4,        // 4 bytes, 32 bits
  WMA_FOLD_PCM8 = 5,         // 1 byte unsigned, 8 bits
  WMA_FOLD_PCM_OTHER = 6,
};

struct WmaFoldPcmDescriptor {
  uint32_t sampleType;  // WmaFoldSampleType
  WmaFoldPcmFormat format;
};

// The surround filter: taps stored reversed, only the first half used (the
// filter is antisymmetric), history of the last tapCount - 1 inputs.
struct WmaFoldFir {
  float* coefs;             // 16-byte aligned, length padded to a multiple of 4 (owned)
  int32_t firstTap;         // -n
  int32_t tapCount;         // 2n + 1
  float* history;           // 16-byte aligned, largest block + taps (owned)
  uint32_t historyLength;   // tapCount - 1
  uint32_t blockCapacity;   // inputs one pass of the run takes
};

// Delays a stream by length samples.
struct WmaFoldDelay {
  uint32_t length;
  float* memory;   // the last length inputs, oldest first (owned)
  float* scratch;  // length floats (owned)
  uint32_t fill;   // length after set-up
};

struct WmaFoldDown;
typedef void (*WmaFoldFilterRun)(WmaFoldDown* fold, float* samples, uint32_t count);

struct WmaFoldDown {
  WmaFoldFir surround;
  WmaFoldDelay left;
  WmaFoldDelay right;
  float limitLevel;     // peak - 10
  float unityGain;      // 1.0
  float currentGain;
  float attack, attackRest;    // a, 1 - a (100 ms rise)
  float release, releaseRest;  // r, 1 - r (500 ms rise)
  float kneeThreshold;  // 0.92 peak
  float kneeEnd;
  float kneeCurve;
  float* work;          // three slices of capacity floats: left, right, surround (owned, 16-byte aligned)
  uint32_t capacity;    // a multiple of 4
  float* convert;       // largest block x inputs floats, PCM processing only (owned)
  WmaFoldPcmDescriptor* pcm;  // PCM processing only (owned)
  float* matrix;        // 6 x inputs, row-major, one row per output speaker (owned)
  uint32_t inputs;      // 2..32
  uint32_t state;       // 1 idle, 0 while being set up
  float fs, cs, ss, ls; // layout sums: front, centre, surround, low-frequency
  uint32_t surroundSilent;
  WmaFoldFilterRun runFilter;
};

// Zeroes the record, state 1, the layout sums 1.0.
void wma_fold_init(WmaFoldDown* fold);
// Releases everything the record owns (when idle) and initialises it again.
void wma_fold_free(WmaFoldDown* fold);

// The matrix, filters and limiter for a stream of format folded to stereo:
// n the filter's half length, largestBlock the frames of the longest block
// processed, peak the largest output sample value. 0, 0x80070057 (counts or
// masks) , 0x8007000E, or 0x80040000 (a layout pair that cannot fold). A
// second set-up releases the first; a failure leaves partial allocations
// attached for wma_fold_free.
int32_t wma_fold_setup(WmaFoldDown* fold, uint32_t n, uint32_t sampleRate, uint32_t largestBlock,
                       const WmaFoldPcmFormat* format, float peak);
// wma_fold_setup plus the conversion buffer and the PCM descriptor.
int32_t wma_fold_setup_pcm(WmaFoldDown* fold, uint32_t n, uint32_t sampleRate, uint32_t largestBlock,
                           const WmaFoldPcmFormat* format, float peak);
// The filter, delays, limiter constants and the reduced rows (after the
// matrix and the layout sums are set). Double precision.
int32_t wma_fold_design_filters(WmaFoldDown* fold, uint32_t n, uint32_t sampleRate, uint32_t largestBlock,
                                float peak);

// outputs x inputs entries (row per output) from the two channel masks by
// the speakers' angles, normalised to a largest row sum of 1 in steps of
// 1/1000. 0, 0x80070057 (more than 32 channels, more mask bits than channels,
// two outputs at one angle), 0x80040000 (a speaker without an angle in only
// one layout, low-frequency aside).
int32_t wma_fold_build_matrix(uint32_t inputs, uint32_t outputs, uint32_t inputMask, uint32_t outputMask,
                              float* matrix);

void wma_fold_fir_init(WmaFoldFir* fir);
void wma_fold_fir_free(WmaFoldFir* fir);
// taps[0 .. last - first] are h[first .. last]; first <= 0 <= last, each
// within +-100000 (else 0x80070057). 0x8007000E when memory runs out.
int32_t wma_fold_fir_setup(WmaFoldFir* fir, const double* taps, int32_t first, int32_t last, uint32_t largestBlock);
// The antisymmetric filter in place, delayed by n samples; any count (taken
// in passes of the block capacity).
void wma_fold_fir_run_antisym(WmaFoldDown* fold, float* samples, uint32_t count);

void wma_fold_delay_init(WmaFoldDelay* line);
void wma_fold_delay_free(WmaFoldDelay* line);
// n up to 100000 (else 0x80070057); the memory starts silent.
int32_t wma_fold_delay_setup(WmaFoldDelay* line, uint32_t n);
// The block delayed by the line's length, in place; *outCount = count.
void wma_fold_delay_run(WmaFoldDelay* line, float* samples, uint32_t count, uint32_t* outCount);

// Steps after mixing on the work buffer's three slices: the surround
// filtered, the fronts delayed, L + S and R - S, limited. 0x80070057 when
// count exceeds the capacity.
int32_t wma_fold_process(WmaFoldDown* fold, uint32_t count, uint32_t* outCount);
// Interleaved input frames to interleaved stereo, block by block.
int32_t wma_fold_mix_float(WmaFoldDown* fold, uint32_t frames, const float* input, float* output);
// One block of at most the capacity; input and output may coincide.
int32_t wma_fold_mix_block(WmaFoldDown* fold, uint32_t frames, const float* input, float* output);
// PCM frames of the set-up format to stereo PCM of the same sample layout,
// converted without clipping. Needs wma_fold_setup_pcm.
int32_t wma_fold_mix_pcm(WmaFoldDown* fold, uint32_t frames, const uint8_t* input, uint8_t* output);

void wma_fold_pcm_describe(const WmaFoldPcmFormat* format, WmaFoldPcmDescriptor* descriptor);
void wma_fold_pcm_to_float(const WmaFoldPcmDescriptor* descriptor, const uint8_t* bytes, float* floats,
                           uint32_t count);
void wma_fold_float_to_pcm(const WmaFoldPcmDescriptor* descriptor, uint8_t* bytes, const float* floats,
                           uint32_t count, int32_t clip);

#endif  // WMA_FOLD_DOWN_H
