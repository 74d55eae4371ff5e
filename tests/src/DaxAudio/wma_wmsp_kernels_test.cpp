// WMA Voice filters, postfilters and transforms against numpy and scipy
// references (wma_wmsp_golden.py) and their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "wma_result.h"
#include "wma_wmsp_fft.h"
#include "wma_wmsp_filters.h"
#include "wma_wmsp_golden.h"

namespace {

using namespace wma_wmsp_golden;

// The generator wma_wmsp_golden.py mirrors: floats in [-1, 1).
std::vector<float> VoiceInput(uint32_t seed, int n) {
  // The seed loses its top bit and line by line the state stays below 2^31. The unsigned product
  // may wrap at 2^32 without harm, because only its low 31 bits survive the mask. The references
  // are tied to this exact sequence, so any change here must also be made in the Python generator.
  uint32_t x = seed & 0x7FFFFFFF;
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFF;
    // Bits 8 to 23 of the state give a value from 0 to 65535. Zero maps to -1 and 65535 to 32767 /
    // 32768. Every result is a multiple of 2^-15, which a float holds exactly, so no rounding
    // separates this input from the double-precision reference.
    out[i] = static_cast<float>(static_cast<int32_t>((x >> 8) % 65536) - 32768) / 32768.0f;
  }
  return out;
}

// Ascending line spectral frequencies in cycles per sample, all below 0.5. kLpc10 has to be the
// expansion of these same ten values.
const float kLsf10[10] = {0.03f, 0.05f, 0.09f, 0.13f, 0.17f, 0.22f, 0.27f, 0.31f, 0.37f, 0.43f};

// Largest difference relative to the reference's largest magnitude.
double RelativeError(const float* got, const double* want, int n) {
  double peak = 0, err = 0;
  // The two maxima are taken over the whole run, so a small sample is judged against the peak and
  // not against itself. An all-zero reference falls back to the absolute error instead of dividing
  // by zero.
  for (int i = 0; i < n; ++i) {
    peak = std::fmax(peak, std::fabs(want[i]));
    err = std::fmax(err, std::fabs(got[i] - want[i]));
  }
  return peak > 0 ? err / peak : err;
}

TEST(WmaVoiceFilters, SpectralPairsToCoefficients) {
  float a[16];
  // At 0.25 cycles per sample the cosine of both pairs is 0, so the sum and difference polynomials
  // average to 1 + z^-2. That gives a[0] = 0 and a[1] = 1, with the leading 1 not stored.
  const float pair[2] = {0.25f, 0.25f};
  wma_wmsp_lsf_to_lpc(pair, a, 2);
  EXPECT_NEAR(a[0], 0.0f, 1e-6);
  EXPECT_NEAR(a[1], 1.0f, 1e-6);
  // Uniformly spaced pairs: A(z) = 1.
  for (int order : {10, 16}) {
    float lsf[16];
    // The spacing is 1 / (2 (order + 1)): 1/22 to 10/22 for order 10 and 1/34 to 16/34 for order
    // 16.
    for (int k = 0; k < order; ++k) lsf[k] = static_cast<float>(k + 1) / (order == 10 ? 22 : 34);
    wma_wmsp_lsf_to_lpc(lsf, a, order);
    // Order 16's single-precision expansion leaves rounding of up to 3.2e-5
    // (its products' coefficients reach the hundreds); order 10's stays
    // below 1e-6.
    const double tolerance = order == 10 ? 1e-6 : 5e-5;
    for (int k = 0; k < order; ++k) EXPECT_NEAR(a[k], 0.0f, tolerance) << "order " << order << " k " << k;
  }
  wma_wmsp_lsf_to_lpc(kLsf10, a, 10);
  // The tolerance grows with coefficients above 1 in magnitude and stays at 2e-5 for smaller ones,
  // as float rounding scales with the larger values.
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(a[k], kLpc10[k], 2e-5 * std::fmax(1.0, std::fabs(kLpc10[k]))) << k;
  // An odd order writes nothing.
  float untouched[3] = {7, 7, 7};
  wma_wmsp_lsf_to_lpc(kLsf10, untouched, 3);
  EXPECT_EQ(untouched[0], 7.0f);
}

TEST(WmaVoiceFilters, SynthesisAndInverseAgainstLfilter) {
  std::vector<float> x = VoiceInput(1, 160);
  float a[10];
  for (int k = 0; k < 10; ++k) a[k] = static_cast<float>(kLpc10[k]);
  // Synthesis in two blocks through the saved memory equals the whole run.
  float room[10 + 160];
  float* y = room + 10;
  float memory[16] = {};
  // The return value points at the last sample written, not one past it.
  EXPECT_EQ(wma_wmsp_synth_filter(y, x.data(), a, memory, 80, 10, 1, 1), y + 79);
  // The second block goes to a buffer of its own on purpose. Written straight to y + 80 it would
  // find the first block's outputs just in front of it, and a filter that failed to save its
  // memory could still pass.
  float second[10 + 80];
  wma_wmsp_synth_filter(second + 10, x.data() + 80, a, memory, 80, 10, 1, 1);
  std::memcpy(y + 80, second + 10, 80 * sizeof(float));
  EXPECT_LT(RelativeError(y, kSynth160, 160), 1e-5);
  // The inverse filter, in place, in two blocks.
  std::vector<float> r = x;
  float inverseMemory[16] = {};
  // Working in place overwrites the input, so at sample 100 the ten samples before the block are
  // already residual. Only inverseMemory can supply the original ones, which makes the 100 + 60
  // split a check of that memory.
  ASSERT_EQ(wma_wmsp_inverse_filter(r.data(), r.data(), a, inverseMemory, 100, 10), WMA_OK);
  ASSERT_EQ(wma_wmsp_inverse_filter(r.data() + 100, r.data() + 100, a, inverseMemory, 60, 10), WMA_OK);
  EXPECT_LT(RelativeError(r.data(), kInverse160, 160), 1e-6);
  // A(z) undoes 1/A(z).
  float back[160];
  // The memory starts at zero because y was also synthesised from zero memory; any other start
  // would spoil the first ten samples.
  float m2[16] = {};
  wma_wmsp_inverse_filter(back, y, a, m2, 160, 10);
  for (int i = 0; i < 160; ++i) EXPECT_NEAR(back[i], x[i], 1e-4) << i;
  // The buffers hold just 160 samples, so the length of 1040 must be refused before anything is
  // read or written.
  EXPECT_EQ(wma_wmsp_inverse_filter(back, y, a, m2, 1040, 10), WMA_E_INVALIDARG);
}

TEST(WmaVoiceFilters, InterpolationAndBandwidth) {
  const float a[3] = {0, 1, 2}, b[3] = {1, 1, 0};
  float out[3];
  // The weight belongs to the second vector: 0.75 * 0 + 0.25 * 1 = 0.25 and 0.75 * 2 + 0.25 * 0 =
  // 1.5. Equal inputs stay as they are.
  wma_wmsp_interp_vector(out, a, b, 3, 0.25f);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 1.5f);
  const float in[4] = {1, 1, 1, 1};
  float w[4];
  // Coefficient k is scaled by 0.5^(k + 1), since the first one stored already belongs to z^-1.
  // The last becomes 0.5^4 = 0.0625, and powers of two allow the exact comparison.
  wma_wmsp_weight_lpc(w, in, 4, 0.5f);
  EXPECT_EQ(w[0], 0.5f);
  EXPECT_EQ(w[3], 0.0625f);
}

class VoicePitchPostfilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the past signal and the synthesis memory start silent; the expected outputs below are
    // built from that same state.
    std::memset(&history_, 0, sizeof history_);
    wma_wmsp_lsf_to_lpc(kLsf10, a_, 10);
  }
  WmaVoiceResidualHistory history_;
  float a_[10];
};

TEST_F(VoicePitchPostfilter, ZeroBlockRingsOnly) {
  // A zero block gives g = 0: the output is the synthesis filter's ringing.
  for (int k = 0; k < 16; ++k) history_.synthesisMemory[k] = 0.1f * (k + 1);
  float memory[16];
  // The reference run works on a copy taken before the postfilter call, so neither run sees a
  // memory the other has already advanced.
  std::memcpy(memory, history_.synthesisMemory, sizeof memory);
  float zeros[40] = {}, room[10 + 40], out[40];
  wma_wmsp_synth_filter(room + 10, zeros, a_, memory, 40, 10, 1, 1);
  // After the block length of 40 and the order come 20 and 148, the shortest and longest pitch at
  // 8000 Hz.
  ASSERT_EQ(wma_wmsp_pitch_postfilter(out, a_, &history_, 40, 40, 10, 20, 148), WMA_OK);
  for (int i = 0; i < 40; ++i) EXPECT_FLOAT_EQ(out[i], room[10 + i]) << i;
}

TEST_F(VoicePitchPostfilter, GainCappedAndPastMovedOn) {
  // A periodic signal of period 40 whose block is twice the past: the
  // correlation exceeds the energy, so g = 0.6 and k = 0.625.
  float* block = wma_wmsp_history_block(&history_);
  // The 156 past samples have amplitude 1 and the block amplitude 2. Over one period the squared
  // sine sums to 20, so the correlation at lag 40 is 40 against a past energy of 20. The ratio of
  // 2 is cut to 0.6, and k = 1 / (1 + 0.6) = 0.625.
  for (int i = -156; i < 40; ++i) block[i] = static_cast<float>(std::sin(2 * M_PI * i / 40)) * (i >= 0 ? 2 : 1);
  // The signal is saved first because the call shifts the history. In this copy, x[156 + i] is
  // block[i].
  std::vector<float> x(block - 156, block + 40);
  float out[40];
  // The pitch passed in is 41 while the true period is 40, so the expected output below is met
  // only if the lag is refined around the given value.
  ASSERT_EQ(wma_wmsp_pitch_postfilter(out, a_, &history_, 41, 40, 10, 20, 148), WMA_OK);
  float expect[10 + 40];
  float memory[16] = {};
  for (int i = 0; i < 40; ++i) expect[10 + i] = (x[156 + i] + 0.6f * x[156 + i - 40]) * 0.625f;
  wma_wmsp_synth_filter(expect + 10, expect + 10, a_, memory, 40, 10, 1, 1);
  for (int i = 0; i < 40; ++i) EXPECT_NEAR(out[i], expect[10 + i], 1e-5) << i;
  // The past field now ends with the block.
  for (int i = 0; i < 156; ++i) ASSERT_EQ(block[-156 + i], x[40 + i]) << i;
}

TEST_F(VoicePitchPostfilter, RefusesBadArguments) {
  float out[40];
  // Orders 1 and 17 lie just outside what is accepted; 17 would also overrun the sixteen-float
  // filter memories.
  EXPECT_EQ(wma_wmsp_pitch_postfilter(out, a_, &history_, 40, 40, 1, 20, 148), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_pitch_postfilter(out, a_, &history_, 40, 40, 17, 20, 148), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_pitch_postfilter(nullptr, a_, &history_, 40, 40, 10, 20, 148), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_pitch_postfilter(out, a_, nullptr, 40, 40, 10, 20, 148), WMA_E_INVALIDARG);
}

TEST(WmaVoiceSpectralPostfilter, FlatFilterOnlyMatchesLevel) {
  WmaVoicePostfilterState state = {};
  float flat[10] = {};
  std::vector<float> reference = VoiceInput(3, 80);
  std::vector<float> signal(80);
  for (int i = 0; i < 80; ++i) signal[i] = 0.5f * reference[i];
  std::vector<float> in = signal;
  // With all-zero prediction coefficients there is no spectral shape to correct, so only the level
  // matching acts on the signal.
  ASSERT_EQ(wma_wmsp_spectral_postfilter(reference.data(), signal.data(), flat, &state, 80, 10, 2), WMA_OK);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(state.coefficients[i], 0.0f, 1e-6) << i;
  // Level ratio 2: the gain rises from 0 towards it, 0.99 g + 0.02 a sample.
  float gain = 0;
  for (int i = 0; i < 80; ++i) {
    // The first sample gets a gain of 0.02 and the second 0.0398. After 80 samples it is 2 (1 -
    // 0.99^80), about 1.105, still well short of the target of 2.
    gain = 0.99f * gain + 0.01f * 2.0f;
    EXPECT_NEAR(signal[i], in[i] * gain, 1e-5) << i;
  }
  EXPECT_NEAR(state.gain, gain, 1e-5);
  // An all-zero signal gives q = 0: the gain decays.
  std::vector<float> zeros(80, 0.0f);
  // The state carries on from the first call, so the decay starts at that call's final gain and
  // leaves about 0.448 of it after 80 samples.
  ASSERT_EQ(wma_wmsp_spectral_postfilter(reference.data(), zeros.data(), flat, &state, 80, 10, 2), WMA_OK);
  EXPECT_NEAR(state.gain, gain * std::pow(0.99, 80), 1e-5);
}

TEST(WmaVoiceSpectralPostfilter, EveryModeGivesAFiniteStableFilter) {
  float a[10];
  wma_wmsp_lsf_to_lpc(kLsf10, a, 10);
  std::vector<float> reference = VoiceInput(4, 160);
  for (int mode = 0; mode < 8; ++mode) {
    // A fresh state per mode keeps the gain and filter memory of one mode from affecting the next.
    WmaVoicePostfilterState state = {};
    std::vector<float> signal = reference;
    ASSERT_EQ(wma_wmsp_spectral_postfilter(reference.data(), signal.data(), a, &state, 160, 10, mode), WMA_OK);
    double energy = 0;
    for (float v : signal) {
      ASSERT_TRUE(std::isfinite(v)) << "mode " << mode;
      energy += v * v;
    }
    // A muted output would also be finite, so the energy has to be above zero as well.
    EXPECT_GT(energy, 0) << "mode " << mode;
    for (float c : state.coefficients) ASSERT_TRUE(std::isfinite(c)) << "mode " << mode;
  }
  WmaVoicePostfilterState state = {};
  std::vector<float> s = reference;
  EXPECT_EQ(wma_wmsp_spectral_postfilter(reference.data(), s.data(), a, &state, 160, 10, 8), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_spectral_postfilter(reference.data(), s.data(), a, &state, 160, 1, 2), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_spectral_postfilter(nullptr, s.data(), a, &state, 160, 10, 2), WMA_E_INVALIDARG);
  // All three refused calls were given the same signal, so this single comparison shows that none
  // of them altered it.
  EXPECT_EQ(s, reference);
}

TEST(WmaVoiceSpectralPostfilter, AgainstNumpyReference) {
  float a[10];
  // The coefficients come from the reference table and not from the spectral pair conversion, so
  // an error in that conversion cannot show up here as a postfilter error.
  for (int k = 0; k < 10; ++k) a[k] = static_cast<float>(kLpc10[k]);
  const std::vector<float> block = VoiceInput(4, 160);
  struct Case {
    int mode;
    const double* golden;
  };
  const Case cases[] = {{2, kSpectralPostfilter2}, {6, kSpectralPostfilter6}};
  for (const Case& c : cases) {
    WmaVoicePostfilterState state = {};
    std::vector<float> signal = block;
    ASSERT_EQ(wma_wmsp_spectral_postfilter(block.data(), signal.data(), a, &state, 160, 10, c.mode), WMA_OK);
    EXPECT_LT(RelativeError(signal.data(), c.golden, 160), 1e-5) << "mode " << c.mode;
  }
}

TEST(WmaVoiceTransforms, ComplexFftAgainstNumpy) {
  struct Case {
    int order;
    const double* golden;
  };
  const Case cases[] = {{6, kCfft64}, {7, kCfft128}};
  for (const Case& c : cases) {
    int n = 1 << c.order;
    // The seed is the transform size. The transform takes separate real and imaginary arrays while
    // the reference interleaves them, hence the split before the call and the merge after it.
    std::vector<float> z = VoiceInput(n, 2 * n), re(n), im(n), got(2 * n);
    for (int i = 0; i < n; ++i) {
      re[i] = z[2 * i];
      im[i] = z[2 * i + 1];
    }
    wma_wmsp_cfft(re.data(), im.data(), c.order);
    for (int i = 0; i < n; ++i) {
      got[2 * i] = re[i];
      got[2 * i + 1] = im[i];
    }
    EXPECT_LT(RelativeError(got.data(), c.golden, 2 * n), 1e-6) << n;
  }
}

const double* RfftGolden(int n) {
  // Any size not listed falls through to the 1024-point table, so a new size in the tests needs
  // its own case here.
  switch (n) {
    case 4: return kRfft4;
    case 8: return kRfft8;
    case 16: return kRfft16;
    case 32: return kRfft32;
    case 64: return kRfft64;
    case 128: return kRfft128;
    case 256: return kRfft256;
    case 512: return kRfft512;
    default: return kRfft1024;
  }
}

TEST(WmaVoiceTransforms, RealFftPairAgainstNumpy) {
  for (int order : {7, 8}) {
    int n = 1 << order;
    std::vector<float> x = VoiceInput(n + 7, n);
    std::vector<float> buffer(x);
    // N real samples turn into N/2 + 1 complex bins, two floats more than the input: 128 samples
    // need 130 slots.
    buffer.resize(n + 2, 0.0f);
    ASSERT_EQ(wma_wmsp_rfft(buffer.data(), order), WMA_OK);
    EXPECT_LT(RelativeError(buffer.data(), RfftGolden(n), n + 2), 1e-6) << n;
    // The inverse ignores the imaginary slots of bins 0 and N/2.
    buffer[1] = 5.0f;
    buffer[n + 1] = -3.0f;
    // The round trip returns the input at its original scale, so the factor 1/N is already inside
    // the inverse.
    ASSERT_EQ(wma_wmsp_irfft(buffer.data(), order), WMA_OK);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(buffer[i], x[i], 2e-6) << n << " sample " << i;
  }
  // Sized for the 256-point run below. A unit impulse at sample 0 has the value 1 + 0i in every
  // bin.
  float buffer[258] = {};
  buffer[0] = 1;
  wma_wmsp_rfft(buffer, 7);
  for (int k = 0; k <= 64; ++k) {
    ASSERT_NEAR(buffer[2 * k], 1.0f, 1e-6) << k;
    ASSERT_NEAR(buffer[2 * k + 1], 0.0f, 1e-6) << k;
  }
  for (int i = 0; i < 256; ++i) buffer[i] = 1;
  wma_wmsp_rfft(buffer, 8);
  // A constant signal puts its whole sum, 256, into bin 0 and leaves bins 1 to 128 empty.
  EXPECT_NEAR(buffer[0], 256, 1e-4);
  for (int k = 2; k < 258; ++k) ASSERT_NEAR(buffer[k], 0.0f, 1e-4) << k;
  float untouched[4] = {1, 2, 3, 4};
  // This pair takes orders 7 and 8 only. The array has just four floats, so the refusal must come
  // before any access.
  EXPECT_EQ(wma_wmsp_rfft(untouched, 6), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_irfft(untouched, 9), WMA_E_INVALIDARG);
  EXPECT_EQ(untouched[0], 1.0f);
}

TEST(WmaVoiceTransforms, GeneralRealFft) {
  // Four points: (x0 + x1 + x2 + x3, 0), (x0 - x2, x3 - x1), (x0 - x1 + x2 - x3, 0).
  float four[6] = {1, 2, 4, 8, 9, 9};
  ASSERT_EQ(wma_wmsp_rfft_any(four, 2, 0), WMA_OK);
  const float want[6] = {15, 0, -3, 6, -5, 0};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(four[i], want[i]) << i;
  for (int order = 2; order <= 10; ++order) {
    int n = 1 << order;
    std::vector<float> x = VoiceInput(n + 7, n);
    std::vector<float> buffer(x);
    buffer.resize(n + 2, 0.0f);
    ASSERT_EQ(wma_wmsp_rfft_any(buffer.data(), order, 0), WMA_OK);
    EXPECT_LT(RelativeError(buffer.data(), RfftGolden(n), n + 2), 2e-6) << n;
    // A last argument of 1 runs the inverse, again with its scaling included; anything but 0 or 1
    // is refused below.
    ASSERT_EQ(wma_wmsp_rfft_any(buffer.data(), order, 1), WMA_OK);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(buffer[i], x[i], 4e-6) << n << " sample " << i;
  }
  float b[4] = {};
  EXPECT_EQ(wma_wmsp_rfft_any(b, 1, 0), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_rfft_any(b, 11, 0), WMA_E_INVALIDARG);
  EXPECT_EQ(wma_wmsp_rfft_any(b, 4, 2), WMA_E_INVALIDARG);
  // The entry points take 2^size as the order.
  float e[6] = {1, 2, 4, 8, 0, 0};
  // Size 1 means order 2, the four-point case above. Size 4 would mean order 16, past the largest
  // order of 10.
  EXPECT_EQ(wma_wmsp_rfft_any_fwd(nullptr, e, 1), WMA_OK);
  EXPECT_FLOAT_EQ(e[0], 15.0f);
  EXPECT_EQ(wma_wmsp_rfft_any_inv(nullptr, e, 4), WMA_E_INVALIDARG);
}

TEST(WmaVoiceTransforms, BandMerging) {
  const float c[4] = {0.5f, 0.25f, -0.125f, 1.0f};
  WmaVoiceMergeState state = {};
  // Every stage points at the same four coefficients, so the array has to outlive the state.
  for (auto& s : state.stage) {
    s.order = 4;
    s.coefficients = c;
  }
  std::vector<float> a = VoiceInput(8, 8), b = VoiceInput(9, 8);
  const float* bands[2] = {a.data(), b.data()};
  float out[16];
  // Two bands of 8 samples make 16 outputs; the length passed is that of the output, not of a
  // band.
  ASSERT_EQ(wma_wmsp_merge_bands(1, 2, &state, bands, 16, out), WMA_OK);
  // Pairs (u, v) after a history of two zeros: out[2i] uses u[i - 1], u[i];
  // out[2i + 1] v[i - 1], v[i].
  for (int i = 0; i < 8; ++i) {
    // Sum and difference are doubled before filtering. For i = 0 the history is zero, so out[0] =
    // 1.0 * 2 (a[0] + b[0]) and out[1] = -0.125 * 2 (a[0] - b[0]).
    float u0 = i > 0 ? 2 * (a[i - 1] + b[i - 1]) : 0, u1 = 2 * (a[i] + b[i]);
    float v0 = i > 0 ? 2 * (a[i - 1] - b[i - 1]) : 0, v1 = 2 * (a[i] - b[i]);
    EXPECT_NEAR(out[2 * i], c[1] * u0 + c[3] * u1, 1e-6) << i;
    EXPECT_NEAR(out[2 * i + 1], c[0] * v0 + c[2] * v1, 1e-6) << i;
  }
  EXPECT_FLOAT_EQ(state.stage[0].history[0], 2 * (a[7] + b[7]));
  // A single band passes through unchanged, without using the filter stages.
  ASSERT_EQ(wma_wmsp_merge_bands(0, 1, &state, bands, 8, out), WMA_OK);
  EXPECT_EQ(out[7], a[7]);
  std::vector<float> q = VoiceInput(10, 4), r = VoiceInput(11, 4);
  const float* four[4] = {q.data(), r.data(), q.data(), r.data()};
  ASSERT_EQ(wma_wmsp_merge_bands(4, 4, &state, four, 16, out), WMA_OK);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(wma_wmsp_merge_bands(5, 4, &state, four, 16, out), WMA_E_UNSUPPORTED);
  EXPECT_EQ(wma_wmsp_merge_bands(1, 3, &state, bands, 16, out), WMA_E_FAIL);
  EXPECT_EQ(wma_wmsp_merge_bands(1, 2, &state, bands, 14, out), WMA_E_FAIL);
  EXPECT_EQ(wma_wmsp_merge_bands(1, 2, &state, bands, 0, out), WMA_E_FAIL);
  // This comes last because it leaves the state unusable for any further merge.
  state.stage[0].order = 50;
  EXPECT_EQ(wma_wmsp_merge_bands(1, 2, &state, bands, 16, out), WMA_E_FAIL);
}

}  // namespace
