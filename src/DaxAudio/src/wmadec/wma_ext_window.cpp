/*
 * Windows, overlap-adds and folds time-domain blocks in place or into a caller's buffer with
 * wrapping 32-bit arithmetic. The edge code walks each overlap from both ends toward its centre,
 * taking one sine and cosine pair per step from a shared recurrence that must advance exactly once
 * per pair. Overlap lengths come from the tile geometry or from the smaller neighbour, and are cut
 * to the half blocks before indexing. The window, the quarter fold and the sine transform can be
 * chained, in that order, on one block.
 */
#include "wma_ext_window.h"

#include <math.h>
#include <string.h>

#include "wma_fixed.h"
#include "wma_result.h"
#include "wma_tiles.h"
#include "wma_transforms.h"

namespace {

inline int32_t BlockMul30(int32_t a, int32_t b) {
  return wma_from_u32(static_cast<uint32_t>(static_cast<uint64_t>(wma_asr64(static_cast<int64_t>(a) * b, 30))));
}
// Division truncates toward zero, so -3 halves to -1 where an arithmetic shift would give -2.
inline int32_t HalfTowardZero(int32_t v) { return v / 2; }
inline int32_t Neg(int32_t v) { return wma_from_u32(0u - static_cast<uint32_t>(v)); }

// Yields sin and cos of (2k + 1)pi / 4l for k = 0, 1, ... without a table. Each step uses sin(x +
// d) = sin(x - d) + 2 sin(d) cos(x), and the matching cosine identity, with d = pi / 2l. That is
// why the previous pair is kept.
struct Recurrence {
  explicit Recurrence(int32_t l) {
    int32_t w[5];
    wma_rec_init_window_recurrence(l, w);
    s = w[0];
    c = w[1];
    sp = w[2];
    cp = w[3];
    t = w[4];
  }
  void Next() {
    // Both new values need the old s and c, so they are computed before any field is replaced.
    int32_t sn = wma_add32(sp, BlockMul30(c, t));
    int32_t cn = wma_sub32(cp, BlockMul30(s, t));
    sp = s;
    cp = c;
    s = sn;
    c = cn;
  }
  int32_t s, c, sp, cp, t;
};

int32_t OverlapLength(const WmaCore* core, int32_t a, int32_t b, bool useBounds) {
  if (useBounds) {
    int16_t start, end;
    wma_rec_compute_left_overlap(core, 1, a, b, &start, &end);
    return end - start;
  }
  return a < b ? a : b;
}

}  // namespace

void wma_rec_init_window_recurrence(int32_t l, int32_t words[5]) {
  const int32_t* k = wma_dsp_size_constants(l);
  if (k) {
    words[0] = k[0] >> 1;
    words[1] = k[1] >> 1;
    words[4] = k[8];
  } else if (l > 0) {
    words[0] = static_cast<int32_t>(floor(sin(M_PI / (4.0 * l)) * 1073741824.0 + 0.5));
    words[1] = static_cast<int32_t>(floor(cos(M_PI / (4.0 * l)) * 1073741824.0 + 0.5));
    // The step is 2 sin(pi / 2l) in Q30, written as the sine times 2^31 - 1 so that l = 1 still
    // fits a signed word.
    words[4] = static_cast<int32_t>(floor(sin(M_PI / (2.0 * l)) * 2147483647.0 + 0.5));
  } else {
    // An empty overlap gets the identity rotation; loops of zero length never read it.
    words[0] = words[4] = 0;
    words[1] = 1 << 30;
  }
  // The pair before the first sits at angle -pi / 4l: the sine changes sign, the cosine does not.
  words[2] = -words[0];
  words[3] = words[1];
}

// The rising edge is centred on n/2 and the falling one on 3n/2. With n = 256, prev = 64 and no
// bounds, hl is 32: words 0 to 95 become zero, 96 to 159 rise, and the words from 160 up to the
// falling edge keep their value.
void wma_rec_apply_analysis_window(WmaCore* core, int32_t* block, int32_t prev, int32_t n, int32_t next,
                                   int32_t useBounds) {
  int32_t hl, hr;
  if (useBounds) {
    int16_t ls, le, rs, re;
    wma_rec_compute_left_overlap(core, 1, prev, n, &ls, &le);
    wma_rec_compute_right_overlap(core, 1, n, next, n, &rs, &re);
    hl = (le - ls) / 2;
    hr = (re - rs) / 2;
  } else {
    hl = (prev < n ? prev : n) / 2;
    hr = (n < next ? n : next) / 2;
  }
  // Keeps the edges inside the block and stops the two from overlapping at its middle.
  if (hl > n / 2) hl = n / 2;
  if (hr > n / 2) hr = n / 2;
  for (int32_t i = 0; i < n / 2 - hl; ++i) block[i] = 0;
  Recurrence up(2 * hl);
  for (int32_t k = 0; k < hl; ++k) {
    block[n / 2 - hl + k] = BlockMul30(block[n / 2 - hl + k], up.s);
    block[n / 2 + hl - 1 - k] = BlockMul30(block[n / 2 + hl - 1 - k], up.c);
    up.Next();
  }
  Recurrence down(2 * hr);
  for (int32_t k = 0; k < hr; ++k) {
    block[3 * n / 2 - hr + k] = BlockMul30(block[3 * n / 2 - hr + k], down.c);
    // Negating before and after the product rounds it up instead of down: an exact 1.5 becomes 2
    // here, but 1 in the other three products.
    block[3 * n / 2 + hr - 1 - k] = Neg(BlockMul30(Neg(down.s), block[3 * n / 2 + hr - 1 - k]));
    down.Next();
  }
  for (int32_t i = 3 * n / 2 + hr; i < 2 * n; ++i) block[i] = 0;
}

int32_t wma_rec_overlap_blocks(WmaCore* core, int32_t* out, int32_t* a, int32_t* b, const int32_t* g,
                               const int32_t* d, int32_t na, int32_t nb, int32_t f1, int32_t f2, int32_t f3,
                               int32_t useBounds) {
  int mode;
  if (f1 == 1 && f2 == 0 && f3 == 1)
    mode = 0;
  else if (f1 == 1 && f2 == 0 && f3 == 0)
    mode = 1;
  else if (f1 == 0 && f2 == 1 && f3 == 0)
    mode = 2;
  else if (f1 == 1 && f2 == 1 && f3 == 0)
    mode = 3;
  else
    return WMA_E_FAIL;
  // Rejected before mode 0 reverses b in place, so a failed call leaves the caller's blocks
  // unchanged.
  if (mode == 2 && (!g || !d)) return WMA_E_FAIL;
  if (mode == 3 && !d) return WMA_E_FAIL;
  int32_t ha = na / 2, hb = nb / 2;
  int32_t h = OverlapLength(core, na, nb, useBounds != 0) / 2;
  // The output seam lies at ha. With na = 256, nb = 64 and no bounds, h is 32: 96 words come from
  // a alone, 64 are rotated, and b has no tail left.
  if (h > ha) h = ha;
  if (h > hb) h = hb;
  if (mode == 0) wma_dsp_reverse(b, nb);
  Recurrence r(2 * h);
  for (int32_t k = 0; k < h; ++k) {
    int32_t lo, hi;
    switch (mode) {
      case 0:
        lo = wma_sub32(BlockMul30(a[ha - h + k], r.c), BlockMul30(b[h - 1 - k], r.s));
        hi = wma_add32(BlockMul30(a[ha - h + k], r.s), BlockMul30(b[h - 1 - k], r.c));
        break;
      case 1:
        lo = wma_sub32(BlockMul30(a[h - 1 - k], r.c), BlockMul30(b[nb - h + k], r.s));
        hi = wma_add32(BlockMul30(a[h - 1 - k], r.s), BlockMul30(b[nb - h + k], r.c));
        break;
      case 2:
        lo = HalfTowardZero(wma_add32(BlockMul30(wma_sub32(d[nb - h + k], b[nb - h + k]), r.s),
                            BlockMul30(wma_add32(a[h - 1 - k], g[h - 1 - k]), r.c)));
        hi = HalfTowardZero(wma_add32(BlockMul30(wma_sub32(a[h - 1 - k], g[h - 1 - k]), r.s),
                            BlockMul30(wma_add32(b[nb - h + k], d[nb - h + k]), r.c)));
        break;
      default:
        // Here a enters without a window factor, read from both ends of nb words; b and d alone
        // are weighted.
        lo = HalfTowardZero(wma_add32(a[k], BlockMul30(wma_sub32(d[nb - h + k], b[nb - h + k]), r.s)));
        hi = HalfTowardZero(wma_add32(a[nb - 1 - k], BlockMul30(wma_add32(b[nb - h + k], d[nb - h + k]), r.c)));
    }
    out[ha - h + k] = lo;
    out[ha + h - 1 - k] = hi;
    r.Next();
  }
  // Mode 3 leaves the first ha - h words of out as they were.
  for (int32_t i = 0; i < ha - h && mode != 3; ++i) {
    switch (mode) {
      case 0: out[i] = a[i]; break;
      case 1: out[i] = a[ha - 1 - i]; break;
      default: out[i] = HalfTowardZero(wma_add32(a[ha - 1 - i], g[ha - 1 - i]));
    }
  }
  for (int32_t j = 0; j < hb - h; ++j) {
    switch (mode) {
      case 0: out[ha + h + j] = b[h + j]; break;
      case 1: out[ha + h + j] = b[nb - h - 1 - j]; break;
      default: out[ha + h + j] = HalfTowardZero(wma_add32(b[nb - h - 1 - j], d[nb - h - 1 - j]));
    }
  }
  return WMA_OK;
}

void wma_rec_fold_quarters(int32_t* x, int32_t n) {
  if (n < 64 || n > 2048 || (n & (n - 1))) return;
  int32_t m = n / 2;
  // All eight mirrored words are read before any is written, which allows the fold in place.
  // Quarters Q0 to Q3 become rev(Q2) + Q3, rev(Q1) - Q0, rev(Q2) - Q3 and rev(Q1) + Q0.
  for (int32_t i = 0; i < m / 2; ++i) {
    int32_t a = x[i], b = x[m - 1 - i], c = x[m + i], d = x[2 * m - 1 - i];
    int32_t e = x[2 * m + i], f = x[3 * m - 1 - i], g = x[3 * m + i], h = x[4 * m - 1 - i];
    x[i] = wma_add32(f, g);
    x[m - 1 - i] = wma_add32(e, h);
    x[m + i] = wma_sub32(d, a);
    x[2 * m - 1 - i] = wma_sub32(c, b);
    x[2 * m + i] = wma_sub32(f, g);
    x[3 * m - 1 - i] = wma_sub32(e, h);
    x[3 * m + i] = wma_add32(d, a);
    x[4 * m - 1 - i] = wma_add32(b, c);
  }
}

void wma_rec_copy_half(int32_t* out, const int32_t* in, int32_t n, int32_t second) {
  memcpy(out, in + (second ? n / 2 : 0), sizeof(int32_t) * (n / 2));
}

int32_t wma_rec_overlap_blocks_averaged(WmaCore* core, int32_t* out, int32_t* a, int32_t* b, const int32_t* c,
                                        int32_t na, int32_t nb, int32_t useBounds) {
  int32_t result = wma_rec_overlap_blocks(core, out, a, b, nullptr, nullptr, na, nb, 1, 0, 0, useBounds);
  if (result < 0) return result;
  for (int32_t i = 0; i < na / 2 + nb / 2; ++i) out[i] = HalfTowardZero(wma_add32(out[i], c[i]));
  return result;
}

int32_t wma_rec_window_fold_dst4(WmaCore* core, int32_t* block, int32_t prev, int32_t n, int32_t next,
                                 int32_t useBounds) {
  wma_rec_apply_analysis_window(core, block, prev, n, next, useBounds);
  wma_rec_fold_quarters(block, n);
  // The transform reads the first half of the folded block. A size the fold refuses still arrives
  // here, windowed but unfolded.
  return wma_dsp_dst4_via_dct4(block, 1 << 30, nullptr, n, wma_dsp_dct4, wma_dsp_fft, nullptr, 1);
}

void wma_rec_permute_quarters(int32_t* block, int32_t n) {
  if (n < 2 || (n & 1)) return;
  int32_t q = n / 2;
  wma_dsp_reverse(block, n);
  wma_dsp_reverse(block + n, n);
  // A rotation by one quarter toward the end: reverse all, then the first
  // quarter and the other three on their own.
  wma_dsp_reverse(block, 2 * n);
  wma_dsp_reverse(block, q);
  wma_dsp_reverse(block + q, 3 * q);
  // With n = 2 the words 1 2 3 4 have become 3 2 1 4 by now, and end as -3 2 1 4.
  for (int32_t i = 0; i < q; ++i) block[i] = wma_from_u32(0u - static_cast<uint32_t>(block[i]));
}
