// The low-rate LPC envelope: codes to prediction coefficients against the
// polynomial products in double precision, the per-coefficient envelope
// against |A(e^(j pi i / N))|^(-1/2), the inverse fourth root, resizing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_lpc_envelope.h"
#include "wma_result.h"

namespace {

// Owns a version-2 core for the length of a test. Tests change its fields afterwards to reach the
// other cases.
struct LpcCore {
  LpcCore() : core(WmaCore_create()) {
    core->version = 2;
    core->encodeOptions = 0x20;  // the envelope spans the subframe
    core->frameSize = 2048;
  }
  ~LpcCore() { WmaCore_destroy(core); }
  WmaCore* core;
};

struct LpcChannel {
  // The buffer has 2048 words whatever the coded size, because without the option bit the envelope
  // spans the frame. ch points into env, so env must not be resized.
  explicit LpcChannel(int16_t size) : env(2048, 0) {
    ch.geometry.codedSize = size;
    ch.envelope = env.data();
  }
  WmaChannel ch{};
  std::vector<uint32_t> env;
};

// Evaluates A = 1 - sum of c[k] z^-k at angle pi i / n, with coefficients in units of 2^-27.
// std::norm is the squared magnitude, so the power -1/4 gives |A|^(-1/2); 2097152 = 2^21 stands
// for 1.0.
double LpcReference(const int32_t* c, int32_t i, int32_t n) {
  std::complex<double> a = 1.0;
  for (int k = 1; k <= 10; ++k) a -= std::ldexp(c[k - 1], -27) * std::polar(1.0, -M_PI * i * k / n);
  return std::pow(std::norm(a), -0.25) * 2097152.0;
}

TEST(WmaLpcEnvelope, FlatAndFirstOrderCases) {
  LpcCore c;
  LpcChannel ch(256);
  int32_t zero[10] = {};
  ASSERT_EQ(wma_rec_compute_lpc_envelope(c.core, zero, &ch.ch), WMA_OK);
  // A = 1 everywhere, so the exact value is 2^21; the integer result comes out one below it.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(ch.env[i], 0x1FFFFFu) << i;
  EXPECT_EQ(ch.ch.envelopeMax, 0x1FFFFFu);

  int32_t half[10] = {-(1 << 26)};  // A(z) = 1 + 0.5 z^-1
  ASSERT_EQ(wma_rec_compute_lpc_envelope(c.core, half, &ch.ch), WMA_OK);
  // At i = 0, A = 1.5 and 2^21 / sqrt(1.5) is about 1712317. At i = 128, a quarter turn, |A|^2 =
  // 1.25 and the value is 2^21 x 1.25^(-1/4).
  EXPECT_EQ(ch.env[0], 1712316u);
  EXPECT_EQ(ch.env[128], 1983363u);

  int32_t one[10] = {1 << 27};  // A(z) = 1 - z^-1: no power at i = 0
  ASSERT_EQ(wma_rec_compute_lpc_envelope(c.core, one, &ch.ch), WMA_OK);
  // The inverse root of zero has no finite value, so the result is held at the largest 32-bit
  // word.
  EXPECT_EQ(ch.env[0], 0xFFFFFFFFu);
}

TEST(WmaLpcEnvelope, MatchesTheTransferFunction) {
  std::mt19937 rng(76);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  LpcCore c;
  for (int16_t n : {64, 256, 2048}) {
    LpcChannel ch(n);
    for (int trial = 0; trial < 8; ++trial) {
      int32_t coefs[10];
      for (int32_t& v : coefs) v = static_cast<int32_t>(u(rng) * (1 << 27));
      ASSERT_EQ(wma_rec_compute_lpc_envelope(c.core, coefs, &ch.ch), WMA_OK);
      uint32_t largest = 0;
      for (int32_t i = 0; i < n; ++i) {
        // The ratio is tested, not the difference, so that peaks and valleys of the envelope get
        // the same relative tolerance.
        ASSERT_NEAR(ch.env[i] / LpcReference(coefs, i, n), 1.0, 2e-5) << n << " bin " << i;
        largest = std::max(largest, ch.env[i]);
      }
      EXPECT_EQ(ch.ch.envelopeMax, largest);
    }
  }
}

TEST(WmaLpcEnvelope, FrameSizedWithoutOptionBit5) {
  LpcCore c;
  c.core->encodeOptions = 0;
  c.core->frameSize = 512;
  LpcChannel ch(128);
  int32_t half[10] = {-(1 << 26)};
  ASSERT_EQ(wma_rec_compute_lpc_envelope(c.core, half, &ch.ch), WMA_OK);
  // Index 256 lies beyond the 128 coded coefficients, so the value shows that the frame size of
  // 512 sets the angle step and the length.
  EXPECT_EQ(ch.env[256], 1983363u);  // N/2 of the frame size
}

TEST(WmaLpcEnvelope, InverseFourthRootAgainstPow) {
  std::mt19937_64 rng(76);
  EXPECT_EQ(wma_rec_inverse_fourth_root((1ull << 20) - 1), 0xFFFFFFFFu);
  for (int n = 0; n < 20000; ++n) {
    // The random shift of 0 to 43 spreads the powers over many magnitudes. Those below 2^20 give
    // the saturated value checked above and have no root to compare.
    uint64_t s = rng() >> (rng() % 44);
    if (s < (1ull << 20)) continue;
    // The power has 50 fractional bits: s = 2^50 is 1.0 and should give 2^21.
    double want = std::pow(std::ldexp(static_cast<double>(s), -50), -0.25) * 2097152.0;
    // The interpolation's 1e-6, the truncated scale 2^(13 + (k - 2)/4) and
    // the truncated result, coarsest for the largest powers.
    int p = 63 - __builtin_clzll(s);
    // p is the position of the highest set bit. For s = 2^50 the exponent is 13 + 32 / 4 = 21; for
    // p = 63 it is 17.75, where cutting off the fraction costs most.
    double scale = std::floor(std::pow(2.0, 13.0 + (84 - p - 2) / 4.0));
    ASSERT_NEAR(wma_rec_inverse_fourth_root(s) / want, 1.0, 1e-6 + 1.0 / scale + 1.0 / want) << s;
  }
}

TEST(WmaLpcEnvelope, CodesToCoefficientsAgainstPolynomialProducts) {
  // Row k quantises frequencies around (k + 1) x pi / 11: ordered spectral
  // pairs, as an encoder sends them.
  std::vector<int32_t> book(160);
  std::vector<double> freq(160);
  for (int k = 0; k < 10; ++k)
    for (int j = 0; j < 16; ++j) {
      // The offsets stay within 0.1875 of a row's spacing, so neighbouring rows cannot cross
      // whatever codes are drawn.
      freq[k * 16 + j] = M_PI * (k + 1 + (j - 7.5) / 40.0) / 11.0;
      // Each entry is -2 cos(w) in units of 2^-30; the frequencies stay clear of 0 and pi, so it
      // fits in 32 bits.
      book[k * 16 + j] = static_cast<int32_t>(std::lrint(-2.0 * std::cos(freq[k * 16 + j]) * (1 << 30)));
    }
  LpcCore c;
  c.core->lspCodebook = book.data();
  std::mt19937 rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    uint8_t codes[10];
    for (uint8_t& code : codes) code = static_cast<uint8_t>(rng() % 16);
    int32_t got[10];
    ASSERT_EQ(wma_rec_lsp_to_lpc(c.core, codes, got, 10), WMA_OK);
    std::vector<double> p = {1, 1}, q = {1, -1};
    // Multiplies by 1 + f z^-1 + z^-2, which raises the degree by 2.
    auto times = [](std::vector<double>& poly, double f) {
      std::vector<double> r(poly.size() + 2, 0.0);
      for (size_t i = 0; i < poly.size(); ++i) {
        r[i] += poly[i];
        r[i + 1] += f * poly[i];
        r[i + 2] += poly[i];
      }
      poly = r;
    };
    // Even rows go to p and odd ones to q, five each, so both reach degree 11.
    for (int k = 0; k < 10; ++k) times(k % 2 ? q : p, book[k * 16 + codes[k]] / 1073741824.0);
    // A = (P + Q) / 2, where the z^-11 terms, +1 and -1, cancel. The decoder keeps the
    // coefficients negated, in units of 2^-27.
    for (int k = 1; k <= 10; ++k)
      EXPECT_NEAR(got[k - 1] / 134217728.0, -(p[k] + q[k]) / 2, 2e-6) << "trial " << trial << " c" << k - 1;
  }
  // The codebook is still set, so this call is refused for its arguments; without the codebook,
  // valid arguments get a different code.
  EXPECT_EQ(wma_rec_lsp_to_lpc(c.core, nullptr, nullptr, 8), WMA_E_INVALIDARG);
  c.core->lspCodebook = nullptr;
  uint8_t codes[10] = {};
  int32_t out[10];
  EXPECT_EQ(wma_rec_lsp_to_lpc(c.core, codes, out, 10), WMA_E_UNSUPPORTED);
}

TEST(WmaLpcEnvelope, RefusesWhatItCannotEvaluate) {
  LpcCore c;
  int32_t zero[10] = {};
  struct Case {
    int16_t size;
    bool buffer;
  } cases[] = {{0, true}, {-4, true}, {6, true}, {256, false}};
  for (const Case& k : cases) {
    LpcChannel ch(k.size);
    if (!k.buffer) ch.ch.envelope = nullptr;
    EXPECT_EQ(wma_rec_compute_lpc_envelope(c.core, zero, &ch.ch), WMA_E_FAIL) << k.size;
  }
  // Now the coded size of 256 exceeds the frame size, which must fail although the buffer has
  // room.
  c.core->frameSize = 128;
  LpcChannel big(256);
  EXPECT_EQ(wma_rec_compute_lpc_envelope(c.core, zero, &big.ch), WMA_E_FAIL);
}

TEST(WmaLpcEnvelope, Resizing) {
  LpcCore c;
  struct Case {
    int16_t prev, cur;
    int32_t result;
  } cases[] = {{256, 512, WMA_OK}, {512, 128, WMA_OK}, {256, 256, WMA_OK}, {4096, 128, WMA_E_CORRUPT}};
  for (const Case& k : cases) {
    LpcChannel ch(k.cur);
    // Each word holds its own index, so a result tells which old entry it was taken from.
    for (int i = 0; i < 2048; ++i) ch.env[i] = static_cast<uint32_t>(i);
    WmaSubframeLayout& l = ch.ch.geometry.layouts[0];
    l.count = 2;
    l.entries[1] = k.prev;
    l.entries[2] = k.cur;
    // Index 1 makes entries[2] the current size and entries[1] the previous one.
    ch.ch.subframeIndex = 1;
    ASSERT_EQ(wma_rec_resize_envelope(c.core, &ch.ch), k.result) << k.prev << " to " << k.cur;
    if (k.result != WMA_OK) continue;
    for (int i = 0; i < k.cur; ++i) {
      // Growing repeats entries: 256 to 512 takes i / 2. Shrinking skips: 512 to 128 takes entry
      // 4i, so the last one is 508.
      uint32_t want = k.prev < k.cur ? i / (k.cur / k.prev) : i * (k.prev / k.cur);
      ASSERT_EQ(ch.env[i], want) << k.prev << " to " << k.cur << " at " << i;
    }
  }
}

}  // namespace
