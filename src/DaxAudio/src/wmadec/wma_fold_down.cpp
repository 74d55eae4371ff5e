/*
 * Mixes interleaved multichannel audio down to stereo. Setup pans the input layout onto six
 * speaker channels, then collapses those rows into left, right and one surround row, and designs a
 * phase-shifting filter, two matching delays and a limiter. Each block runs through the matrix
 * into three planes of one work buffer; the filtered surround is added to the left and subtracted
 * from the right before limiting. Filter history, delay lines and limiter gain carry over between
 * blocks, so blocks must arrive in stream order after a successful setup. The PCM entry wraps the
 * same path in sample conversions.
 */
#include "wma_fold_down.h"

#include <math.h>
#include <string.h>

#include "wma_memory.h"
#include "wma_result.h"

namespace {

const uint32_t kFoldMaxChannels = 32;
const uint32_t kFoldMaxSpan = 100000;      // filter taps each side, delay length, block frames
const uint32_t kFoldLowFrequencyBit = 3;
const uint32_t kFoldSpeakerBits = 11;      // bits with an angle (or low-frequency)
const double kFoldAnglePi = 3.1415926535;       // the angle mapping's own value
// These are 10^(-3/20) and 10^(-15/20), so the first is slightly above the square root of one
// half.
const double kFoldGain3dB = 0.7079457843841379;
const double kFoldGain15dB = 0.1778279410038923;

// Speaker angles in degrees by mask bit; -360 is "not placed".
const int32_t kFoldAngles[kFoldSpeakerBits] = {330, 30, 0, -360, 225, 135, 345, 15, 180, 250, 110};

// Filter history and delay lines are used straight from here without being written first, so the
// memory has to be zeroed for them to start silent.
float* FoldAllocFloats(size_t count) {
  if (count > (static_cast<size_t>(1) << 40)) return nullptr;
  return static_cast<float*>(wma_mem_aligned_zalloc(count * sizeof(float), 16));
}

uint32_t FoldCountBits(uint32_t mask) {
  uint32_t n = 0;
  // Each pass clears the lowest set bit, so mask 63 takes six passes.
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// Rounding down brings negative differences into range as well: -330 becomes 30.
double FoldMod360(double x) { return x - 360.0 * floor(x / 360.0); }

// Each channel's angle in mask-bit order; channels past the mask's bits get
// -360. Then a stable bubble sort ascending, carrying channel numbers.
void FoldSortedAngles(uint32_t channels, uint32_t mask, const int32_t* angles, int32_t* sorted, uint32_t* order) {
  uint32_t c = 0;
  for (uint32_t bit = 0; bit < 32 && c < channels; ++bit) {
    if (!(mask & (1u << bit))) continue;
    sorted[c] = bit < kFoldSpeakerBits ? angles[bit] : -360;
    order[c] = c;
    ++c;
  }
  for (; c < channels; ++c) {
    sorted[c] = -360;
    order[c] = c;
  }
  // The strict comparison leaves equal angles in channel order. Mask 63 sorts to -360, 0, 30, 135,
  // 225, 330, carrying channels 3, 2, 1, 5, 4, 0.
  for (uint32_t pass = 0; pass + 1 < channels; ++pass)
    for (uint32_t i = 0; i + 1 < channels - pass; ++i)
      if (sorted[i] > sorted[i + 1]) {
        int32_t a = sorted[i];
        sorted[i] = sorted[i + 1];
        sorted[i + 1] = a;
        uint32_t o = order[i];
        order[i] = order[i + 1];
        order[i + 1] = o;
      }
}

// Channel index of mask bit in a layout, or -1.
int32_t FoldChannelOfBit(uint32_t mask, uint32_t channels, uint32_t bit) {
  if (!(mask & (1u << bit))) return -1;
  // A channel's index is the number of mask bits below its own: in mask 0x33, bit 4 is channel 2.
  uint32_t index = FoldCountBits(mask & ((1u << bit) - 1));
  return index < channels ? static_cast<int32_t>(index) : -1;
}

// This is the largest magnitude the row can give for inputs within -1 to 1.
float FoldRowAbsSum(const float* row, uint32_t n) {
  float s = 0.0f;
  for (uint32_t j = 0; j < n; ++j) s += fabsf(row[j]);
  return s;
}

// Frees what depends on the filter length and block size. The matrix stays, because
// wma_fold_design_filters calls this and then reads it. With work null, mixing is refused until a
// design succeeds.
void FoldReleaseOwned(WmaFoldDown* fold) {
  wma_fold_fir_free(&fold->surround);
  wma_fold_delay_free(&fold->left);
  wma_fold_delay_free(&fold->right);
  wma_mem_aligned_free(fold->work);
  fold->work = nullptr;
  fold->capacity = 0;
}

// Float to a container's integer: saturated to what an int64 holds, then
// clipped to the code range or wrapped into the container's bytes.
void FoldStoreInteger(uint8_t* out, uint32_t bytes, double value, int64_t lowest, int64_t highest, int32_t clip) {
  // Converting a double beyond the int64 range is undefined, so the value is first limited to a
  // little under 2^63.
  if (value > 9.0e18) value = 9.0e18;
  if (value < -9.0e18) value = -9.0e18;
  int64_t v = static_cast<int64_t>(value);
  // For 16 bits, 1.5 scales to 49150: clipping stores 32767, while wrapping keeps the low two
  // bytes, which read back as -16386.
  if (clip) v = v < lowest ? lowest : v > highest ? highest : v;
  uint64_t u = static_cast<uint64_t>(v);
  for (uint32_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(u >> (8 * b));
}

// Assembles little-endian bytes, then moves the top one to bits 56 to 63 so that the right shift
// extends its sign. Takes 1 to 8 bytes; zero would shift by 64.
int64_t FoldLoadSigned(const uint8_t* in, uint32_t bytes) {
  uint64_t u = 0;
  for (uint32_t b = 0; b < bytes; ++b) u |= static_cast<uint64_t>(in[b]) << (8 * b);
  uint32_t shift = 64 - 8 * bytes;
  return static_cast<int64_t>(u << shift) >> shift;
}

}  // namespace

// Overwrites all pointers, so it is for a new record or one whose buffers are already released.
// The row sums of 1 serve a filter design made without a matrix.
void wma_fold_init(WmaFoldDown* fold) {
  memset(fold, 0, sizeof(*fold));
  wma_fold_fir_init(&fold->surround);
  wma_fold_delay_init(&fold->left);
  wma_fold_delay_init(&fold->right);
  // State 1 marks a record that wma_fold_free may release.
  fold->state = 1;
  fold->fs = fold->cs = fold->ss = fold->ls = 1.0f;
}

void wma_fold_free(WmaFoldDown* fold) {
  if (!fold || fold->state != 1) return;
  FoldReleaseOwned(fold);
  wma_mem_aligned_free(fold->matrix);
  wma_mem_aligned_free(fold->convert);
  wma_mem_free(fold->pcm);
  wma_fold_init(fold);
}

// Row o, column j holds the gain from input j to output o. Each input with an angle is split
// between the two outputs around it on the circle, by cosine and sine so that the power stays
// constant. Input channels beyond the mask's bits keep a zero column.
int32_t wma_fold_build_matrix(uint32_t inputs, uint32_t outputs, uint32_t inputMask, uint32_t outputMask,
                              float* matrix) {
  if (!matrix || inputs == 0 || outputs == 0 || inputs > kFoldMaxChannels || outputs > kFoldMaxChannels)
    return WMA_E_INVALIDARG;
  if (FoldCountBits(inputMask) > inputs || FoldCountBits(outputMask) > outputs) return WMA_E_INVALIDARG;
  memset(matrix, 0, sizeof(float) * inputs * outputs);

  // Side speakers fold onto back speakers when only the other layout has
  // those.
  int32_t angles[kFoldSpeakerBits];
  memcpy(angles, kFoldAngles, sizeof(angles));
  const uint32_t sides[2][2] = {{9, 4}, {10, 5}};
  for (const auto& pair : sides) {
    uint32_t side = 1u << pair[0], back = 1u << pair[1];
    bool inSide = (inputMask & side) != 0, outSide = (outputMask & side) != 0;
    // For an input with bit 9 at 250 degrees and an output with bit 4 but not bit 9, the angle
    // becomes 225. The channel then lands on that output instead of leaking toward 330.
    if (inSide != outSide) {
      uint32_t other = inSide ? outputMask : inputMask;
      if ((other & back) && !(other & side)) angles[pair[0]] = kFoldAngles[pair[1]];
    }
  }

  int32_t inAngle[kFoldMaxChannels], outAngle[kFoldMaxChannels];
  uint32_t inOrder[kFoldMaxChannels], outOrder[kFoldMaxChannels];
  FoldSortedAngles(inputs, inputMask, angles, inAngle, inOrder);
  FoldSortedAngles(outputs, outputMask, angles, outAngle, outOrder);
  // Unplaced channels have negative angles and sort first, so the search starts after them.
  uint32_t firstOut = 0, firstIn = 0;
  while (firstOut < outputs && outAngle[firstOut] < 0) ++firstOut;
  while (firstIn < inputs && inAngle[firstIn] < 0) ++firstIn;
  if (firstOut < outputs && firstIn < inputs) {
    for (uint32_t i = firstIn; i < inputs; ++i) {
      int32_t t = inAngle[i];
      uint32_t hi = firstOut;
      while (hi < outputs && outAngle[hi] < t) ++hi;
      // Past the last angle the circle wraps. An input at 345 between outputs at 330 and 0 gets lo
      // = 330 and hi = 0; span is then 30 and d is 15, giving both outputs about 0.707.
      if (hi == outputs) hi = firstOut;
      uint32_t lo = hi == firstOut ? outputs - 1 : hi - 1;
      float* column = matrix + inOrder[i];
      // A single placed output takes the whole signal; there is no arc to divide.
      if (hi == lo) {
        column[outOrder[hi] * inputs] = 1.0f;
        continue;
      }
      double span = FoldMod360(static_cast<double>(outAngle[hi] - outAngle[lo]));
      double d = FoldMod360(static_cast<double>(t - outAngle[lo]));
      if (span == 0.0) return WMA_E_INVALIDARG;
      double x = d / span * kFoldAnglePi / 2.0;
      double c = cos(x), s = sin(x);
      column[outOrder[lo] * inputs] = static_cast<float>(c > 0.0 ? c : 0.0);
      column[outOrder[hi] * inputs] = static_cast<float>(s > 0.0 ? s : 0.0);
    }
  }

  // Speakers without an angle: low-frequency feeds its own output, or every
  // output a little when the output has none; another such speaker must be
  // in both layouts, and passes through.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    bool placed = bit < kFoldSpeakerBits && bit != kFoldLowFrequencyBit;
    if (placed) continue;
    int32_t in = FoldChannelOfBit(inputMask, inputs, bit);
    int32_t out = FoldChannelOfBit(outputMask, outputs, bit);
    if (in < 0 && out < 0) continue;
    if (in >= 0 && out >= 0) {
      matrix[out * inputs + in] = 1.0f;
    } else if (bit != kFoldLowFrequencyBit) {
      return WMA_E_UNSUPPORTED;
    } else if (in >= 0) {
      // The low-frequency channel spreads a total gain of 0.2, which is 0.1 to each side of a
      // stereo output.
      for (uint32_t o = 0; o < outputs; ++o) matrix[o * inputs + in] = 0.2f / static_cast<float>(outputs);
    }
  }

  // No gain is negative here, so the plain sum is a row's peak gain; dividing by the largest
  // brings that row to about 1.
  float largest = 0.0f;
  for (uint32_t o = 0; o < outputs; ++o) {
    float sum = 0.0f;
    for (uint32_t j = 0; j < inputs; ++j) sum += matrix[o * inputs + j];
    if (o == 0 || sum > largest) largest = sum;
  }
  // An all-zero matrix is accepted as it is, which also avoids dividing by zero.
  if (largest == 0.0f) return WMA_OK;
  // Rounds to three decimals: 0.41421 becomes 0.414. This also clears the tiny cosine left when an
  // input sits exactly on an output, because kFoldAnglePi is just short of pi. Otherwise front
  // channels would leave a nonzero surround row.
  for (uint32_t k = 0; k < inputs * outputs; ++k)
    matrix[k] = truncf(fmaf(matrix[k] / largest, 1000.0f, 0.5f)) / 1000.0f;
  return WMA_OK;
}

void wma_fold_fir_init(WmaFoldFir* fir) { memset(fir, 0, sizeof(*fir)); }

void wma_fold_fir_free(WmaFoldFir* fir) {
  wma_mem_aligned_free(fir->coefs);
  wma_mem_aligned_free(fir->history);
  wma_fold_fir_init(fir);
}

// Takes taps for offsets first to last and expects them antisymmetric about the centre, because it
// stores just half of them. Offsets -2 to 2 give count 5 and half 2, storing taps[4] and taps[3];
// the centre tap is left out as zero.
int32_t wma_fold_fir_setup(WmaFoldFir* fir, const double* taps, int32_t first, int32_t last, uint32_t largestBlock) {
  if (!fir || !taps || first > 0 || last < 0 || first < -static_cast<int32_t>(kFoldMaxSpan) ||
      last > static_cast<int32_t>(kFoldMaxSpan) || largestBlock > 10000000u)
    return WMA_E_INVALIDARG;
  wma_fold_fir_free(fir);
  int32_t count = last - first + 1;
  int32_t half = count / 2;
  uint32_t padded = (static_cast<uint32_t>(count) + 3u) & ~3u;
  uint32_t block = largestBlock ? largestBlock : 1;
  fir->coefs = FoldAllocFloats(padded);
  fir->history = FoldAllocFloats(static_cast<size_t>(block) + static_cast<uint32_t>(count));
  // A buffer that did get allocated stays with the record for wma_fold_fir_free.
  if (!fir->coefs || !fir->history) return WMA_E_OUTOFMEMORY;
  // Reversed, first half only: c[j] = h[last - j].
  for (int32_t j = 0; j < half; ++j) fir->coefs[j] = static_cast<float>(taps[count - 1 - j]);
  fir->firstTap = first;
  fir->tapCount = count;
  fir->historyLength = static_cast<uint32_t>(count - 1);
  fir->blockCapacity = block;
  return WMA_OK;
}

// Filters in place. Antisymmetry lets each stored tap multiply the difference of two samples
// equally far from the centre, halving the products. The centre is n samples behind the newest
// input, which is the delay the left and right lines must match.
void wma_fold_fir_run_antisym(WmaFoldDown* fold, float* samples, uint32_t count) {
  WmaFoldFir& fir = fold->surround;
  if (!fir.coefs || !fir.history) return;
  const uint32_t span = fir.historyLength;  // 2n
  const uint32_t n = span / 2;
  while (count > 0) {
    uint32_t k = count < fir.blockCapacity ? count : fir.blockCapacity;
    float* x = fir.history;
    // The first span floats hold the end of the previous block, and the new samples go behind
    // them. Working from this copy lets the output overwrite samples.
    memcpy(x + span, samples, sizeof(float) * k);
    for (uint32_t i = 0; i < k; ++i) {
      float y = 0.0f;
      for (uint32_t j = 0; j < n; ++j) y += fir.coefs[j] * (x[i + j] - x[i + span - j]);
      samples[i] = y;
    }
    // Keeps the last span inputs for the next block. Source and target overlap when k is less than
    // span, hence memmove.
    memmove(x, x + k, sizeof(float) * span);
    samples += k;
    count -= k;
  }
}

void wma_fold_delay_init(WmaFoldDelay* line) { memset(line, 0, sizeof(*line)); }

void wma_fold_delay_free(WmaFoldDelay* line) {
  wma_mem_aligned_free(line->memory);
  wma_mem_aligned_free(line->scratch);
  wma_fold_delay_init(line);
}

int32_t wma_fold_delay_setup(WmaFoldDelay* line, uint32_t n) {
  if (!line || n > kFoldMaxSpan) return WMA_E_INVALIDARG;
  wma_fold_delay_free(line);
  // A length of zero is valid: one float is still allocated, and the run then passes samples
  // through.
  line->memory = FoldAllocFloats(n ? n : 1);
  line->scratch = FoldAllocFloats(n ? n : 1);
  if (!line->memory || !line->scratch) return WMA_E_OUTOFMEMORY;
  line->length = line->fill = n;
  return WMA_OK;
}

// Delays in place by n samples and gives back as many as it takes, starting with what the line
// held.
void wma_fold_delay_run(WmaFoldDelay* line, float* samples, uint32_t count, uint32_t* outCount) {
  if (outCount) *outCount = count;
  const uint32_t n = line->length;
  if (n == 0 || count == 0 || !line->memory) return;
  float* mem = line->memory;
  float* scratch = line->scratch;
  // With n = 4 and count = 6, the last four inputs are saved first, the first two move to places 4
  // and 5, and the old memory fills places 0 to 3. Swapping the buffers then makes the saved
  // samples the new memory without another copy.
  if (count >= n) {
    memcpy(scratch, samples + (count - n), sizeof(float) * n);
    memmove(samples + n, samples, sizeof(float) * (count - n));
    memcpy(samples, mem, sizeof(float) * n);
    line->memory = scratch;
    line->scratch = mem;
  } else {
    // The inputs are saved before being overwritten; the line then moves up by count and takes
    // them at its end.
    memcpy(scratch, samples, sizeof(float) * count);
    memcpy(samples, mem, sizeof(float) * count);
    memmove(mem, mem + count, sizeof(float) * (n - count));
    memcpy(mem + (n - count), scratch, sizeof(float) * count);
  }
}

// Builds everything that depends on length, rate and block size. Old buffers go first, so a
// failure leaves the record refusing to mix. If a matrix is present it must be freshly built with
// six rows, because its first three are rewritten in place.
int32_t wma_fold_design_filters(WmaFoldDown* fold, uint32_t n, uint32_t sampleRate, uint32_t largestBlock,
                                float peak) {
  if (!fold) return WMA_E_INVALIDARG;
  FoldReleaseOwned(fold);
  if (n > 0x1FFFFFFFu || largestBlock > 10000000u) return WMA_E_INVALIDARG;
  // The filter's own limit, checked before its design (which grows with n^2).
  if (n > kFoldMaxSpan || sampleRate == 0) return WMA_E_INVALIDARG;
  const int32_t half = static_cast<int32_t>(n);
  double* h = static_cast<double*>(wma_mem_zalloc_array(2u * n + 1u, sizeof(double)));
  if (!h) return WMA_E_OUTOFMEMORY;
  // Low-pass at 0.35 of the rate, convolved with the ideal Hilbert kernel,
  // Hamming-windowed.
  auto lowPass = [](int32_t m) {
    // The limit of the sine quotient at zero, 1 over the square root of two.
    if (m == 0) return 0.7071067811865475;
    double x = 0.7 * M_PI * m;
    return sin(x) / x / sqrt(2.0);
  };
  auto hilbert = [](int32_t m) {
    if (m == 0) return 0.0;
    // The squared sine is 1 for odd m and 0 for even m, so the kernel is 2 / (pi m) at odd
    // offsets.
    double s = sin(M_PI * m / 2.0);
    return (2.0 / M_PI) * s * s / m;
  };
  double sumAbs = 0.0;
  for (int32_t t = -half; t <= half; ++t) {
    // Limits the sum to offsets where both kernels lie within 2n of their centres, the upper end
    // excluded: n = 2 and t = 1 run m from -3 to 3.
    int32_t from = t - 2 * half > -2 * half ? t - 2 * half : -2 * half;
    int32_t to = t + 2 * half < 2 * half ? t + 2 * half : 2 * half;
    double acc = 0.0;
    for (int32_t m = from; m < to; ++m) acc = fma(lowPass(m), hilbert(t - m), acc);
    acc *= 0.54 + 0.46 * cos(2.0 * M_PI * t / (2.0 * half + 1.0));
    h[t + half] = acc;
    // The sum of magnitudes is the filter's largest gain, used below to bound the limiter's input.
    sumAbs += fabs(acc);
  }
  const double fs = fold->fs, cs = fold->cs, ss = fold->ss, ls = fold->ls;
  // With all row sums at 1, norm is about 2.594. It scales down both the matrix rows and the taps,
  // while bound also counts the filter's peak gain.
  double norm = fs + kFoldGain3dB * cs + kFoldGain3dB * ss + kFoldGain15dB * ls;
  double bound = fs + kFoldGain3dB * cs + 2.0 * kFoldGain3dB * ss * sumAbs + kFoldGain15dB * ls;
  // The factor is twice kFoldGain3dB, because the surround row holds the mean of the two back
  // rows; each back channel so ends up with the 3 dB gain.
  for (uint32_t k = 0; k < 2u * n + 1u; ++k) h[k] *= 1.4158915687682758 / norm;

  fold->limitLevel = peak - 10.0f;
  fold->unityGain = 1.0f;
  fold->currentGain = 1.0f;
  fold->kneeThreshold = 0.92f * peak;
  // The largest level the mix is expected to reach from inputs at peak, with a small margin. The
  // knee ends there, or at peak if that is higher.
  float computed = static_cast<float>(1.0 + peak * bound / 0.999 / norm);
  fold->kneeEnd = peak > computed ? peak : computed;
  double kneeWidth = 0.92 * peak - fold->kneeEnd;
  // Chosen so that the curve gives 0.92 peak at the threshold, a gain of 1, and reaches limitLevel
  // at kneeEnd. For a peak of 32768 it runs from 30146.56 to 32758.
  fold->kneeCurve = static_cast<float>((0.92 * peak - (peak - 10.0)) / (kneeWidth * kneeWidth));
  // One-pole coefficients for 10 to 90 percent times of 0.1 s and 0.5 s, since such a filter takes
  // about 2.2 time constants. At 48000 Hz the attack is about 0.000458 per sample.
  double a = 1.0 - exp(-2.2 / (0.1 * sampleRate));
  double r = 1.0 - exp(-2.2 / (0.5 * sampleRate));
  fold->attack = static_cast<float>(a);
  fold->attackRest = static_cast<float>(1.0 - a);
  fold->release = static_cast<float>(r);
  fold->releaseRest = static_cast<float>(1.0 - r);

  // The setup copies the taps, so the array is freed before the result is looked at.
  int32_t result = wma_fold_fir_setup(&fold->surround, h, -half, half, largestBlock);
  wma_mem_free(h);
  if (wma_failed(result)) return result;
  // Both lines wait n samples, the latency of the surround filter, so that the three signals meet
  // in time.
  if ((result = wma_fold_delay_setup(&fold->left, n)) < 0) return result;
  if ((result = wma_fold_delay_setup(&fold->right, n)) < 0) return result;

  if (largestBlock < 1 || largestBlock > kFoldMaxSpan) return WMA_E_INVALIDARG;
  fold->capacity = (largestBlock + 3u) & ~3u;
  fold->work = FoldAllocFloats(3u * fold->capacity);
  if (!fold->work) return WMA_E_OUTOFMEMORY;
  // Without a matrix the filters and limiter are still ready for wma_fold_process on its own.
  if (!fold->matrix) return WMA_OK;
  const uint32_t in = fold->inputs;
  float* m = fold->matrix;
  const float nf = static_cast<float>(norm), g3 = static_cast<float>(kFoldGain3dB), g15 = static_cast<float>(kFoldGain15dB);
  fold->surroundSilent = 1;
  // All six gains of a column are read before rows 0 to 2 are overwritten. The back rows are not
  // divided by norm here because the taps already are.
  for (uint32_t j = 0; j < in; ++j) {
    float fl = m[j], fr = m[in + j], fc = m[2 * in + j], lfe = m[3 * in + j], bl = m[4 * in + j],
          br = m[5 * in + j];
    m[j] = fmaf(g15, lfe / nf, fmaf(g3, fc / nf, fl / nf));
    m[in + j] = fmaf(g15, lfe / nf, fmaf(g3, fc / nf, fr / nf));
    m[2 * in + j] = (bl + br) / 2.0f;
    // One nonzero gain is enough to need the filter path.
    if (m[2 * in + j] != 0.0f) fold->surroundSilent = 0;
  }
  return WMA_OK;
}

int32_t wma_fold_setup(WmaFoldDown* fold, uint32_t n, uint32_t sampleRate, uint32_t largestBlock,
                       const WmaFoldPcmFormat* format, float peak) {
  if (!fold || !format) return WMA_E_INVALIDARG;
  // Reads state before anything is written, so the record must have been initialised.
  if (fold->state == 1) wma_fold_free(fold);
  fold->state = 0;
  int32_t result = WMA_E_INVALIDARG;
  fold->inputs = format->channels;
  if (fold->inputs >= 2 && fold->inputs <= kFoldMaxChannels) {
    fold->runFilter = wma_fold_fir_run_antisym;
    fold->matrix = FoldAllocFloats(6u * fold->inputs);
    // The intermediate layout has six channels, mask bits 0 to 5, and the design relies on that
    // row order.
    result = fold->matrix ? wma_fold_build_matrix(fold->inputs, 6, format->channelMask, 63, fold->matrix)
                          : WMA_E_OUTOFMEMORY;
    if (!wma_failed(result)) {
      const uint32_t in = fold->inputs;
      const float* m = fold->matrix;
      float s0 = FoldRowAbsSum(m, in), s1 = FoldRowAbsSum(m + in, in);
      // Left and right share one scale, so the louder row sets it and the balance is kept.
      fold->fs = s0 > s1 ? s0 : s1;
      fold->cs = FoldRowAbsSum(m + 2 * in, in);
      fold->ls = FoldRowAbsSum(m + 3 * in, in);
      fold->ss = (FoldRowAbsSum(m + 4 * in, in) + FoldRowAbsSum(m + 5 * in, in)) / 2.0f;
      result = wma_fold_design_filters(fold, n, sampleRate, largestBlock, peak);
    }
  }
  // Set after a failure too, so that wma_fold_free can release whatever was allocated.
  fold->state = 1;
  return result;
}

int32_t wma_fold_setup_pcm(WmaFoldDown* fold, uint32_t n, uint32_t sampleRate, uint32_t largestBlock,
                           const WmaFoldPcmFormat* format, float peak) {
  int32_t result = wma_fold_setup(fold, n, sampleRate, largestBlock, format, peak);
  if (wma_failed(result)) return result;
  // Sized in input samples. Setup has required at least two inputs, so a stereo result fits in the
  // same buffer.
  fold->convert = FoldAllocFloats(static_cast<size_t>(largestBlock) * fold->inputs);
  fold->pcm = static_cast<WmaFoldPcmDescriptor*>(wma_mem_zalloc(sizeof(WmaFoldPcmDescriptor)));
  if (!fold->convert || !fold->pcm) return WMA_E_OUTOFMEMORY;
  wma_fold_pcm_describe(format, fold->pcm);
  return WMA_OK;
}

// Works in place on the three planes of work, which the caller fills with count samples each. One
// gain, driven by the louder side, is applied to both outputs so the stereo image does not shift.
int32_t wma_fold_process(WmaFoldDown* fold, uint32_t count, uint32_t* outCount) {
  if (!fold || !fold->work || !fold->runFilter || count > fold->capacity) return WMA_E_INVALIDARG;
  float* left = fold->work;
  float* right = left + fold->capacity;
  float* surround = right + fold->capacity;
  fold->runFilter(fold, surround, count);
  uint32_t produced = count;
  wma_fold_delay_run(&fold->left, left, count, &produced);
  wma_fold_delay_run(&fold->right, right, count, &produced);
  const float limit = fold->limitLevel;
  for (uint32_t i = 0; i < count; ++i) {
    // The opposite signs put the phase-shifted surround out of phase between the two outputs.
    float l = left[i] + surround[i];
    float r = right[i] - surround[i];
    float m = fabsf(l) > fabsf(r) ? fabsf(l) : fabsf(r);
    float target;
    if (m >= fold->kneeThreshold) {
      float over = m - fold->kneeEnd;
      // The knee gives a wanted output level; dividing by m turns it into a gain.
      target = (limit + fold->kneeCurve * over * over) / m;
    } else {
      target = fold->unityGain;
      // Once the gain is within 0.01 of unity, unity is applied directly. The stored gain is left
      // as it was and is where the next loud sample starts from.
      if (target == fold->currentGain || fabsf(target - fold->currentGain) < 0.01f) {
        left[i] = l * target;
        right[i] = r * target;
        continue;
      }
    }
    float g = fold->currentGain;
    // A falling gain uses the faster attack pair, a rising one the slower release pair.
    g = target <= g ? fold->attack * target + fold->attackRest * g : fold->release * target + fold->releaseRest * g;
    // The smoothed gain may lag behind a sudden peak, so it is capped at once: with a limit of
    // 32758, m = 40000 allows at most about 0.819.
    if (m * g > limit) g = limit / m;
    fold->currentGain = g;
    left[i] = l * g;
    right[i] = r * g;
  }
  if (outCount) *outCount = produced;
  return WMA_OK;
}

int32_t wma_fold_mix_block(WmaFoldDown* fold, uint32_t frames, const float* input, float* output) {
  if (!fold || !fold->work || !fold->matrix || frames > fold->capacity || (frames && (!input || !output)))
    return WMA_E_INVALIDARG;
  const uint32_t in = fold->inputs;
  float* left = fold->work;
  float* right = left + fold->capacity;
  float* surround = right + fold->capacity;
  const float* m = fold->matrix;
  // The whole input is mixed into work before output is written, which lets wma_fold_mix_pcm pass
  // the same buffer for both.
  for (uint32_t i = 0; i < frames; ++i) {
    const float* frame = input + static_cast<size_t>(i) * in;
    float l = 0.0f, r = 0.0f, s = 0.0f;
    for (uint32_t j = 0; j < in; ++j) {
      l = fmaf(m[j], frame[j], l);
      r = fmaf(m[in + j], frame[j], r);
      s = fmaf(m[2 * in + j], frame[j], s);
    }
    left[i] = l;
    right[i] = r;
    surround[i] = s;
  }
  // With a silent surround row the filter, the delays and the limiter are all skipped, so the
  // output comes without the n-sample latency.
  if (!fold->surroundSilent) {
    int32_t result = wma_fold_process(fold, frames, nullptr);
    if (wma_failed(result)) return result;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    output[2 * i] = left[i];
    output[2 * i + 1] = right[i];
  }
  return WMA_OK;
}

int32_t wma_fold_mix_float(WmaFoldDown* fold, uint32_t frames, const float* input, float* output) {
  if (!fold || !fold->work) return WMA_E_INVALIDARG;
  while (frames > 0) {
    // A nonnull work buffer comes with a capacity of at least 4, so the loop makes progress.
    uint32_t k = frames < fold->capacity ? frames : fold->capacity;
    int32_t result = wma_fold_mix_block(fold, k, input, output);
    if (wma_failed(result)) return result;
    input += static_cast<size_t>(k) * fold->inputs;
    output += 2u * k;
    frames -= k;
  }
  return WMA_OK;
}

int32_t wma_fold_mix_pcm(WmaFoldDown* fold, uint32_t frames, const uint8_t* input, uint8_t* output) {
  if (!fold || !fold->pcm || !fold->convert || !fold->work) return WMA_E_INVALIDARG;
  const WmaFoldPcmDescriptor* d = fold->pcm;
  // Float samples count as 4 bytes whatever the container field says.
  const uint32_t bytes = d->sampleType == WMA_FOLD_FLOAT ? 4 : d->format.containerBytes;
  if (bytes == 0) return WMA_E_INVALIDARG;
  // A block is bounded by the conversion buffer (a largest block of input
  // frames) and by the work buffer.
  uint32_t block = fold->capacity < fold->surround.blockCapacity ? fold->capacity : fold->surround.blockCapacity;
  while (frames > 0) {
    uint32_t k = frames < block ? frames : block;
    wma_fold_pcm_to_float(d, input, fold->convert, k * fold->inputs);
    // The stereo result fits the conversion buffer's first 2k floats.
    int32_t result = wma_fold_mix_block(fold, k, fold->convert, fold->convert);
    if (wma_failed(result)) return result;
    wma_fold_float_to_pcm(d, output, fold->convert, 2u * k, 0);
    input += static_cast<size_t>(k) * fold->inputs * bytes;
    output += static_cast<size_t>(2u * k) * bytes;
    frames -= k;
  }
  return WMA_OK;
}

void wma_fold_pcm_describe(const WmaFoldPcmFormat* format, WmaFoldPcmDescriptor* descriptor) {
  descriptor->format = *format;
  // Valid bits choose the layout with some tolerance: 20 bits in 3 bytes are handled as packed
  // 24-bit, while 20 bits in 4 bytes go to the general case.
  uint32_t bytes = format->containerBytes, bits = format->validBits;
  uint32_t type = WMA_FOLD_PCM_OTHER;
  if (format->isFloat)
    type = WMA_FOLD_FLOAT;
  else if (bytes == 1 && bits == 8)
    type = WMA_FOLD_PCM8;
  else if (bytes == 2 && bits >= 12 && bits <= 16)
    type = WMA_FOLD_PCM16;
  else if (bytes == 3 && bits >= 20 && bits <= 24)
    type = WMA_FOLD_PCM24_PACKED;
  else if (bytes == 4 && bits == 24)
    type = WMA_FOLD_PCM24_IN_32;
  else if (bytes == 4 && bits == 32)
    type = WMA_FOLD_PCM32;
  descriptor->sampleType = type;
}

// The count is in samples, not frames. Integer codes are divided by their full negative range, so
// the lowest code gives exactly -1.
void wma_fold_pcm_to_float(const WmaFoldPcmDescriptor* d, const uint8_t* bytes, float* floats, uint32_t count) {
  const uint32_t container = d->format.containerBytes;
  for (uint32_t i = 0; i < count; ++i) {
    switch (d->sampleType) {
      case WMA_FOLD_FLOAT:
        // Copied bytewise, since the input need not be aligned for float.
        memcpy(&floats[i], bytes + 4u * i, 4);
        break;
      case WMA_FOLD_PCM8:
        // Flipping the top bit turns offset codes into signed ones: 0x80 gives 0 and 0xFF gives
        // 127/128.
        floats[i] = static_cast<float>(static_cast<int8_t>(bytes[i] ^ 0x80u)) * (1.0f / 128.0f);
        break;
      case WMA_FOLD_PCM16:
        floats[i] = static_cast<float>(FoldLoadSigned(bytes + 2u * i, 2)) * (1.0f / 32768.0f);
        break;
      case WMA_FOLD_PCM24_PACKED:
        floats[i] = static_cast<float>(FoldLoadSigned(bytes + 3u * i, 3)) * (1.0f / 8388608.0f);
        break;
      case WMA_FOLD_PCM24_IN_32:
        // Reads the low three bytes, so the container's top byte has no effect.
        floats[i] = static_cast<float>(FoldLoadSigned(bytes + 4u * i, 3)) * (1.0f / 8388608.0f);
        break;
      case WMA_FOLD_PCM32:
        // Dividing in double keeps all 32 bits until the single rounding to float.
        floats[i] = static_cast<float>(static_cast<double>(FoldLoadSigned(bytes + 4u * i, 4)) / 2147483648.0);
        break;
      default: {
        // The top (bits + 7) / 8 bytes of the container carry the sample.
        uint32_t used = (d->format.validBits + 7u) / 8u;
        if (used > container) used = container;
        if (used == 0 || used > 8) {
          floats[i] = 0.0f;
          break;
        }
        const uint8_t* top = bytes + static_cast<size_t>(container) * i + (container - used);
        // For 20 valid bits in 4 bytes, used is 3: the upper three bytes are read and scaled by
        // 2^-23.
        floats[i] = static_cast<float>(ldexp(static_cast<double>(FoldLoadSigned(top, used)), -(8 * static_cast<int>(used) - 1)));
        break;
      }
    }
  }
}

// For 8, 16 and 24 bits the scale is the highest code, one below the divisor used for reading, so
// 1.0 becomes 32767 in 16 bits. Fractions are cut toward zero. The clip flag covers the named
// integer layouts; the general case clips regardless.
void wma_fold_float_to_pcm(const WmaFoldPcmDescriptor* d, uint8_t* bytes, const float* floats, uint32_t count,
                           int32_t clip) {
  const uint32_t container = d->format.containerBytes;
  for (uint32_t i = 0; i < count; ++i) {
    double v = floats[i];
    switch (d->sampleType) {
      case WMA_FOLD_FLOAT:
        memcpy(bytes + 4u * i, &floats[i], 4);
        break;
      case WMA_FOLD_PCM8: {
        uint8_t b;
        FoldStoreInteger(&b, 1, v * 127.0, -128, 127, clip);
        bytes[i] = static_cast<uint8_t>(b ^ 0x80u);
        break;
      }
      case WMA_FOLD_PCM16:
        FoldStoreInteger(bytes + 2u * i, 2, v * 32767.0, -32768, 32767, clip);
        break;
      case WMA_FOLD_PCM24_PACKED:
        FoldStoreInteger(bytes + 3u * i, 3, v * 8388607.0, -8388608, 8388607, clip);
        break;
      case WMA_FOLD_PCM24_IN_32:
        // All four bytes are written, so the top one carries the sign extension.
        FoldStoreInteger(bytes + 4u * i, 4, v * 8388607.0, -8388608, 8388607, clip);
        break;
      case WMA_FOLD_PCM32:
        FoldStoreInteger(bytes + 4u * i, 4, v * 2147483648.0, -2147483647ll - 1, 2147483647ll, clip);
        break;
      default: {
        uint32_t used = (d->format.validBits + 7u) / 8u;
        if (used > container) used = container;
        uint8_t* out = bytes + static_cast<size_t>(container) * i;
        // Clears the low padding bytes, which the sample itself does not cover.
        memset(out, 0, container);
        if (used == 0 || used > 8) break;
        double c = v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v;
        // For three used bytes this is 8388607, so 1.0, which scales to 8388608, is clipped down
        // by one.
        int64_t highest = (static_cast<int64_t>(1) << (8 * used - 1)) - 1;
        FoldStoreInteger(out + (container - used), used, ldexp(c, 8 * static_cast<int>(used) - 1), -highest - 1, highest,
                     1);
        break;
      }
    }
  }
}
