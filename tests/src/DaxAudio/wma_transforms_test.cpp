// The fixed-point transforms against double-precision references computed
// with numpy (wma_transform_golden.py) and the kernels' edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wma_core.h"
#include "wma_transform_golden.h"
#include "wma_transform_kernels.h"
#include "wma_transforms.h"

namespace {

using namespace wma_golden;

// The generator wma_transform_golden.py mirrors.
std::vector<int32_t> TestInput(uint32_t seed, int n, int32_t amplitude) {
  // The state is cut to 31 bits here and after each step, so a mirror in a language with unbounded
  // integers gets the same sequence.
  uint32_t x = seed & 0x7FFFFFFFu;
  std::vector<int32_t> out(n);
  for (int i = 0; i < n; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    // The low eight bits are dropped, as the low bits of such a generator repeat after short
    // periods. The remainder lies in 0..2 * amplitude - 1, so the output runs from -amplitude to
    // amplitude - 1, and amplitude must be above 0.
    out[i] = static_cast<int32_t>((x >> 8) % (2u * amplitude)) - amplitude;
  }
  return out;
}

// Largest error against the reference, and the reference's RMS.
struct Error {
  double maxAbs = 0;
  double rms = 0;
};
Error Compare(const int32_t* got, const double* want, int n) {
  Error e;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    e.maxAbs = std::max(e.maxAbs, std::fabs(got[i] - want[i]));
    sum += want[i] * want[i];
  }
  // This is the RMS of the reference, not of the error; the tests print it to give the error a
  // scale. n must be above 0.
  e.rms = std::sqrt(sum / n);
  return e;
}

TEST(WmaTransforms, Dct4MatchesTheReferenceAtTheDecodersGain) {
  struct Case {
    int n;
    const double* golden;
  } cases[] = {{64, kDct4Golden64}, {256, kDct4Golden256}, {2048, kDct4Golden2048}, {4096, kDct4Golden4096}};
  for (const Case& c : cases) {
    std::vector<int32_t> x = TestInput(c.n, c.n, 1 << 20);
    // An OR of magnitudes does not give -1, so a peak that was never written would show.
    int32_t peak = -1;
    // For n = 64 the gain is 2^25. The shift is unsigned because 2^31 does not fit an int, and the
    // quotient does.
    ASSERT_EQ(wma_dsp_dct4(x.data(), static_cast<int32_t>((1u << 31) / c.n), &peak, c.n, wma_dsp_fft, nullptr), 0);
    Error e = Compare(x.data(), c.golden, c.n);
    // Truncation in the log2(n/2) halving stages: a few units per stage.
    EXPECT_LT(e.maxAbs, 4.0 * std::log2(c.n)) << "n = " << c.n << ", rms " << e.rms;
    // The peak is an OR of magnitudes and not a maximum; it has the same top bit as the largest of
    // them. Only half the outputs count: for n = 64, the odd indices 1 to 31 and the even ones
    // from 62 down to 32.
    int32_t want = 0;
    for (int k = 0; k < c.n / 4; ++k) want |= std::abs(x[2 * k + 1]) | std::abs(x[c.n - 2 - 2 * k]);
    EXPECT_EQ(peak, want) << "n = " << c.n;
  }
}

TEST(WmaTransforms, Dct4OfAnImpulseIsACosine) {
  // Gain 2^30 at n = 64 needs five halvings of the internal gain, so the
  // outputs come back shifted left by 5: the tolerance is two internal units.
  std::vector<int32_t> x(64, 0);
  // With only x[0] set, the sum has one term: x[0] times cos(pi (1/2)(k + 1/2) / 64), which is the
  // cosine over 128 checked below.
  x[0] = 1 << 20;
  wma_dsp_dct4(x.data(), 1 << 30, nullptr, 64, wma_dsp_fft, nullptr);
  for (int k = 0; k < 64; ++k)
    EXPECT_NEAR(x[k], std::ldexp(std::cos(M_PI * (k + 0.5) / 128), 20), 64) << "k = " << k;
}

TEST(WmaTransforms, Dct4GainHalvingsAreShiftedBackOut) {
  // 2^31 / 64 needs no halving; 2^30 x 64 needs eleven and is still the
  // same transform, 64 times larger.
  std::vector<int32_t> a = TestInput(3, 64, 1 << 12), b = a;
  wma_dsp_dct4(a.data(), static_cast<int32_t>((1u << 31) / 64), nullptr, 64, wma_dsp_fft, nullptr);
  // The gains are 2^25 above and 2^30 here, so b should be 32 times a. One unit of rounding in a
  // already stands for 32 in b, hence the fixed part of the tolerance.
  wma_dsp_dct4(b.data(), 1 << 30, nullptr, 64, wma_dsp_fft, nullptr);
  for (int k = 0; k < 64; ++k) EXPECT_NEAR(b[k], 32.0 * a[k], 64 + std::fabs(a[k]) * 1e-3) << "k = " << k;
}

TEST(WmaTransforms, FftBothPathsMatchTheReference) {
  struct Case {
    int log2n;
    const double* golden;
  } cases[] = {{3, kFftGolden8}, {6, kFftGolden64}, {10, kFftGolden1024}, {11, kFftGolden2048}};
  for (const Case& c : cases) {
    int n = 1 << c.log2n;
    // Complex points lie as real and imaginary words side by side, so n points take 2n words. Both
    // paths start from the same copy, as each transform works in place.
    std::vector<int32_t> x = TestInput(n + 1, 2 * n, 1 << 24), g = x;
    wma_dsp_fft(nullptr, x.data(), c.log2n, 0);
    wma_dsp_fft_generic(g.data(), c.log2n, 0);
    Error ev = Compare(x.data(), c.golden, 2 * n), eg = Compare(g.data(), c.golden, 2 * n);
    // Two units for each stage: 20 for 1024 points.
    EXPECT_LT(ev.maxAbs, 2.0 * c.log2n) << "dispatch, n = " << n << ", rms " << ev.rms;
    EXPECT_LT(eg.maxAbs, 2.0 * c.log2n) << "generic, n = " << n << ", rms " << eg.rms;
  }
}

// Words across the whole 32-bit range, so that every wrapping narrowing of
// the butterflies is reached.
std::vector<int32_t> FullRangeInput(uint32_t seed, int n) {
  std::vector<int32_t> out(n);
  uint32_t x = seed;
  for (int i = 0; i < n; ++i) {
    // This xorshift turns a zero state into zero for ever, so the seed must not be 0.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<int32_t>(x);
  }
  return out;
}

// Bytes are taken by shifting, lowest first, so the hash does not depend on the machine's byte
// order. The running hash goes in and comes out, which lets several vectors be chained into one
// value.
uint64_t Fnv1a(const std::vector<int32_t>& words, uint64_t h) {
  for (int32_t w : words)
    for (int b = 0; b < 4; ++b) {
      h ^= (static_cast<uint32_t>(w) >> (8 * b)) & 0xFFu;
      h *= 1099511628211ull;
    }
  return h;
}

TEST(WmaTransforms, MachineKernelsGiveThePortableWordsBitForBit) {
  const WmaTransformKernels* machine = wma_transform_machine_kernels();
  const WmaTransformKernels* portable = wma_transform_portable_kernels();
  SCOPED_TRACE(std::string("machine kernels: ") + machine->name);
  for (int log2n = 0; log2n <= 13; ++log2n) {
    int n = 1 << log2n;
    for (int direction = 0; direction < 2; ++direction)
      for (int full = 0; full < 2; ++full) {
        // The + 1 keeps the seed of FullRangeInput from being 0 at log2n = 0, which would give
        // nothing but zeros.
        std::vector<int32_t> a = full ? FullRangeInput(log2n + 1, 2 * n) : TestInput(log2n, 2 * n, 1 << 24), b = a;
        wma_dsp_fft_on(machine, a.data(), log2n, direction);
        wma_dsp_fft_on(portable, b.data(), log2n, direction);
        EXPECT_EQ(a, b) << "FFT of " << n << " points, direction " << direction << (full ? ", full range" : "");
      }
    // The DCT-IV is compared from 4 points up, while the FFT above also covers 1 and 2 points.
    if (log2n < 2) continue;
    for (int full = 0; full < 2; ++full) {
      std::vector<int32_t> a = full ? FullRangeInput(n, n) : TestInput(n, n, 1 << 20), b = a;
      // The gain falls with the size: 2^29 for n = 4 and 2^18 for n = 8192.
      int32_t gain = static_cast<int32_t>((1u << 31) / static_cast<uint32_t>(n)), peakA = 0, peakB = 0;
      wma_dsp_dct4_on(machine, a.data(), gain, &peakA, n, wma_dsp_fft, nullptr);
      wma_dsp_dct4_on(portable, b.data(), gain, &peakB, n, wma_dsp_fft, nullptr);
      EXPECT_EQ(a, b) << "DCT-IV of " << n << (full ? ", full range" : "");
      EXPECT_EQ(peakA, peakB) << "DCT-IV peak of " << n;
    }
  }
}

// The words the transforms give, hashed over 2 to 8192 points (DCT-IV: 4 to
// 4096), as the plain scalar butterflies gave them before the vector passes
// came: a change of rounding anywhere shows here.
TEST(WmaTransforms, OutputsKeepTheirRoundingBitForBit) {
  struct Case {
    const char* kind;
    uint64_t hash;
  } cases[] = {{"forward FFT", 0xEA61FC8328C687C0ull},
               {"inverse FFT", 0x6C9E3394D26F1616ull},
               {"generic forward FFT", 0x9FA5D3748A82A10Eull},
               {"DCT-IV", 0x1A2D47E344044A50ull}};
  // kind is the index into cases and, for 0 and 1, also the direction handed to the FFT, so the
  // order of the cases matters.
  for (int kind = 0; kind < 4; ++kind) {
    // Each kind starts afresh, but its sizes and inputs are chained into one hash. The loop order,
    // the seeds and the amplitudes are therefore part of the stored values, and changing one of
    // them needs new hashes.
    uint64_t h = 1469598103934665603ull;
    for (int log2n = 1; log2n <= 13; ++log2n)
      for (int full = 0; full < 2; ++full) {
        int n = 1 << log2n;
        // At least 7, so FullRangeInput is not seeded with 0.
        uint32_t seed = static_cast<uint32_t>(log2n * 7 + kind);
        if (kind < 3) {
          std::vector<int32_t> x = full ? FullRangeInput(seed, 2 * n) : TestInput(seed, 2 * n, 1 << 24);
          if (kind == 2)
            wma_dsp_fft_generic(x.data(), log2n, 0);
          else
            wma_dsp_fft(nullptr, x.data(), log2n, kind);
          h = Fnv1a(x, h);
        } else if (log2n >= 2 && log2n <= 12) {
          std::vector<int32_t> x = full ? FullRangeInput(seed, n) : TestInput(seed, n, 1 << 20);
          int32_t peak = 0;
          wma_dsp_dct4(x.data(), static_cast<int32_t>((1u << 31) / static_cast<uint32_t>(n)), &peak, n, wma_dsp_fft,
                       nullptr);
          // The peak joins the words, so a change in it alone also alters the hash.
          x.push_back(peak);
          h = Fnv1a(x, h);
        }
      }
    EXPECT_EQ(h, cases[kind].hash) << cases[kind].kind;
  }
}

TEST(WmaTransforms, Dct4At4096HasTheScaleOf2048) {
  // n = 4096 runs its 2048-point FFT on the generic path, n = 2048 its
  // 1024-point FFT on the table-driven one; a DC-like input shows the
  // same amplitude at the decoders' gain (2 / n per output).
  for (int n : {2048, 4096}) {
    std::vector<int32_t> x(n, 1 << 16);
    wma_dsp_dct4(x.data(), static_cast<int32_t>((1u << 31) / n), nullptr, n, wma_dsp_fft, nullptr);
    // Sums output 0 directly for a constant input of 2^16. The cosines add up to about 2n / pi, so
    // after the scaling by 2 / n the result is near 83443 for both sizes.
    double want0 = 0;
    for (int j = 0; j < n; ++j) want0 += std::cos(M_PI * (j + 0.5) * 0.5 / n);
    want0 *= 2.0 * (1 << 16) / n;
    EXPECT_NEAR(x[0], want0, 1e-4 * want0 + 16) << "n = " << n;
  }
}

TEST(WmaTransforms, FftOfOneAndTwoPoints) {
  // A single point is its own transform, so the words must come back unchanged.
  int32_t one[2] = {123, -456};
  wma_dsp_fft(nullptr, one, 0, 0);
  EXPECT_EQ(one[0], 123);
  EXPECT_EQ(one[1], -456);
  // The points are 10 + 20i and 3 + 5i. The outputs are their sum, 13 + 25i, and their difference,
  // 7 + 15i, with no scaling.
  int32_t two[4] = {10, 20, 3, 5};
  wma_dsp_fft(nullptr, two, 1, 0);
  EXPECT_EQ(two[0], 13);
  EXPECT_EQ(two[1], 25);
  EXPECT_EQ(two[2], 7);
  EXPECT_EQ(two[3], 15);
}

TEST(WmaTransforms, ExtensionTransformIsTheWindowedMdct) {
  std::vector<int32_t> block(WMA_EXT_BLOCK_WORDS);
  // The factors are set in the block before the samples go to words 256 to 767; the transform gets
  // both through this one buffer.
  wma_dsp_init_ext_factors(block.data());
  std::vector<int32_t> s = TestInput(512, 512, 1 << 20);
  std::memcpy(block.data() + 256, s.data(), 512 * sizeof(int32_t));
  int32_t peak = -1;
  ASSERT_EQ(wma_dsp_extension_transform(block.data(), 1 << 30, &peak, 256, wma_dsp_fft, nullptr), 0);
  // The peak started at -1, so 0 shows that the transform wrote it.
  EXPECT_EQ(peak, 0);
  // Gain 2^30 at n = 256 takes six halvings: 2^6 x (1/64) = 1, and one
  // internal unit is 64 output units.
  Error e = Compare(block.data() + 256, kExtMdctGolden, 256);
  // 64 * 16 allows 16 internal units.
  EXPECT_LT(e.maxAbs, 64 * 16) << "rms " << e.rms;
}

TEST(WmaTransforms, SetUpTablesAreWithinTwoUnits) {
  const WmaDspTables* t = wma_dsp_tables();
  for (int k = 0; k < 64; ++k) {
    // Each pair holds the cosine and the negated sine in Q30, that is exp(-i pi k / 64).
    EXPECT_NEAR(t->twiddle64[2 * k], std::ldexp(std::cos(k * M_PI / 64), 30), 2) << k;
    EXPECT_NEAR(t->twiddle64[2 * k + 1], -std::ldexp(std::sin(k * M_PI / 64), 30), 2) << k;
  }
  EXPECT_EQ(t->dct256ShiftG1, 6);
  EXPECT_EQ(t->dct256ShiftG128, 0);
  for (int k = 0; k < 128; ++k) {
    // The angle runs from pi / 1024 to 509 pi / 1024, just under a right angle, so the cosines
    // stay positive.
    double a = (4 * k + 1) * M_PI / 1024;
    EXPECT_NEAR(t->dct256PreG1[2 * k], 2147483647.0 * std::cos(a), 2) << k;
    EXPECT_NEAR(t->dct256PreG128[2 * k + 1], -2147483647.0 / 2 * std::sin(a), 2) << k;
    // At k = 0 the cosine scaled by 2^31 is 2147483648, one more than an int32_t holds, so the
    // expected value is capped.
    EXPECT_NEAR(t->post256[2 * k], std::min(2147483647.0, std::ldexp(std::cos(k * M_PI / 256), 31)), 2) << k;
  }
  for (int n = 64; n <= 4096; n *= 2) {
    const int32_t* c = wma_dsp_size_constants(n);
    ASSERT_NE(c, nullptr) << n;
    EXPECT_NEAR(c[0], std::ldexp(std::sin(M_PI / (4 * n)), 31), 2) << n;
    EXPECT_NEAR(c[10], std::ldexp(2 * std::sin(M_PI / n), 31), 2) << n;
    EXPECT_NEAR(c[12], std::ldexp(std::cos(4 * M_PI / n), 30), 2) << n;
  }
  EXPECT_EQ(wma_dsp_size_constants(32), nullptr);
  // 100 lies within the range of sizes but is not a power of two, and it gets null just as the too
  // small 32 does.
  EXPECT_EQ(wma_dsp_size_constants(100), nullptr);
}

TEST(WmaTransforms, Dct4On256PointTablesMatchesTheGenericDct4) {
  std::vector<int32_t> a = TestInput(9, 256, 1 << 20), b = a;
  wma_dsp_dct4_256(a.data(), 1 << 30);
  wma_dsp_dct4(b.data(), 1 << 30, nullptr, 256, wma_dsp_fft, nullptr);
  // At this gain the generic DCT takes six halvings, so one internal unit is 64 output units and
  // 512 allows eight of them.
  for (int k = 0; k < 256; ++k) EXPECT_NEAR(a[k], b[k], 512) << "k = " << k;
}

TEST(WmaTransforms, Dst4ReversesAndNegatesOddOutputs) {
  std::vector<int32_t> a = TestInput(11, 64, 1 << 16), b = a;
  int32_t gain = static_cast<int32_t>((1u << 31) / 64);
  // The transform overwrites a, and b keeps the input for the direct sum below.
  wma_dsp_dst4_via_dct4(a.data(), gain, nullptr, 64, wma_dsp_dct4, wma_dsp_fft, nullptr, 1);
  // DST-IV: sum x_j sin(pi (j + 1/2)(k + 1/2) / n), scaled by 2/n.
  for (int k = 0; k < 64; ++k) {
    double want = 0;
    for (int j = 0; j < 64; ++j) want += b[j] * std::sin(M_PI * (j + 0.5) * (k + 0.5) / 64);
    EXPECT_NEAR(a[k], want * 2 / 64, 16) << "k = " << k;
  }
}

TEST(WmaTransforms, InverseRealFftRefusesShortWork) {
  int32_t data[18] = {}, work[31] = {};  // 9 bins in, 16 samples out
  // The order 4 means 16 samples, for which 32 work words pass below; 31 is one too few. The
  // expected result is E_INVALIDARG as a signed number.
  EXPECT_EQ(wma_dsp_inverse_real_fft(nullptr, data, 4, work, 31), static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(wma_dsp_inverse_real_fft(nullptr, nullptr, 4, work, 32), static_cast<int32_t>(0x80070057u));
  int32_t big[32] = {};
  data[0] = 1 << 20;  // a DC bin
  // A DC bin alone gives a constant signal, so each of the 16 samples should be near 8192.
  EXPECT_EQ(wma_dsp_inverse_real_fft(nullptr, data, 4, big, 32), 0);
  // Halving stages and the final division by n: 2^20 x (2 / 16) / 16.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(data[i], (1 << 20) / 128, 2) << i;
}

TEST(WmaTransforms, ExtBlockHeadroomRoundTrips) {
  WmaCore core{};
  std::vector<int32_t> block = {3, -5, 100, 7, 0, 0, 0, 0};
  std::vector<int32_t> copy = block;
  wma_rec_normalize_ext_block(&core, block.data(), 4);
  // p = 103 | ... = 0x6F: floor(log2) 6; n = 4: 30 - 6 - 2 = 22.
  EXPECT_EQ(core.geometry.extBlockShift, 22);
  // 100 << 22 is 419430400, still well below 2^31.
  EXPECT_EQ(block[2], 100 << 22);
  // The shift is kept in the core between the two calls, so the restore needs the same core and
  // length as the normalisation. The shift left brought in only zero bits, so the values come back
  // exactly.
  wma_rec_restore_ext_block(&core, block.data(), 4);
  EXPECT_EQ(core.geometry.extBlockShift, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block[i], copy[i]) << i;
  std::vector<int32_t> zeros(8, 0);
  wma_rec_normalize_ext_block(&core, zeros.data(), 4);
  // A block of zeros has no top bit to move up, so the shift stays 0.
  EXPECT_EQ(core.geometry.extBlockShift, 0);
}

TEST(WmaTransforms, Kernels) {
  int32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
  wma_dsp_scale_q22(out, in, 1 << 22, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], in[i]) << "Q22 identity " << i;

  int32_t left[4] = {40000, -40000, 5, -7}, right[4] = {-40000, 40000, 32767, -32768};
  int16_t pcm[8];
  wma_dsp_interleave_sat16(left, right, pcm, 4);
  // Left and right alternate, each limited to 16 bits by itself: 40000 becomes 32767 and -40000
  // becomes -32768, while values already in range pass unchanged.
  const int16_t wantPcm[8] = {32767, -32768, -32768, 32767, 5, 32767, -7, -32768};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pcm[i], wantPcm[i]) << "interleave " << i;

  int16_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  // The count is in groups of eight samples, so 1 covers both arrays: 8 + 14 + 18 + 20 is 60, and
  // the mirrored half makes 120.
  EXPECT_EQ(wma_dsp_dot_i16(a, b, 1), 120);
  int16_t coefs[8] = {32767, 0, 0, 0, 0, 0, 0, -32768};
  int16_t update[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // The last argument picks the sign: 1 adds the update, -1 subtracts it and 0 leaves the
  // coefficients alone. Sums wrap in 16 bits and do not saturate.
  wma_dsp_add_sign_i16(coefs, update, 8, 1);
  EXPECT_EQ(coefs[0], -32768);  // wraps
  EXPECT_EQ(coefs[1], 1);
  EXPECT_EQ(coefs[7], -32767);
  wma_dsp_add_sign_i16(coefs, update, 8, -1);
  // The second subtraction takes coefs[7] from -32768 past the end of the range; the first took it
  // there from -32767.
  wma_dsp_add_sign_i16(coefs, update, 8, -1);
  EXPECT_EQ(coefs[7], 32767);  // wraps
  wma_dsp_add_sign_i16(coefs, update, 8, 0);
  EXPECT_EQ(coefs[7], 32767);

  // Rotation kernels: (1 + 0i) in Q31 leaves a value (just below) alone.
  int32_t tw[4] = {0x40000000, 0, 0, 0x40000000};  // 0.5, 0.5i
  int32_t u[4] = {1000, 2000, 1000, 2000};
  int32_t oa[2], ob[2];
  // Each output takes one product: oa is 0.5 (1000 + 2000i), and ob is 0.5i (1000 + 2000i) = -1000
  // + 500i.
  wma_dsp_cmul2_q31(oa, ob, tw, u);
  EXPECT_EQ(oa[0], 500);
  EXPECT_EQ(oa[1], 1000);
  EXPECT_EQ(ob[0], -1000);
  EXPECT_EQ(ob[1], 500);
  // The layout differs from the call above: oa takes the two real parts, and ob takes the
  // imaginary parts in the opposite order.
  wma_dsp_cmul2_conj_q31(oa, ob, tw, u);
  EXPECT_EQ(oa[0], 500);    // Re(t0 u0)
  EXPECT_EQ(oa[1], 1000);   // Re(-0.5i (1000 + 2000i)) = 1000
  EXPECT_EQ(ob[0], -500);   // Im(-0.5i (1000 + 2000i)) = -500
  EXPECT_EQ(ob[1], -1000);  // -Im(t0 u0)

  // An odd length leaves a middle word without a partner to swap with.
  int32_t r[5] = {1, 2, 3, 4, 5};
  wma_dsp_reverse(r, 5);
  EXPECT_EQ(r[0], 5);
  EXPECT_EQ(r[4], 1);
}

}  // namespace
