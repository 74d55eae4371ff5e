/*
 * Turns residuals into samples with sign-sign LMS filters, either in a cascade along one channel
 * or across the channels of one instant. Each step predicts from a window of recent samples, adds
 * the residual, moves the coefficients by the sign of the error and then pushes the new sample.
 * That order matters, since the coefficient step must use the window that made the prediction. The
 * windows slide downwards through buffers of twice their length, so the taps stay contiguous
 * without wrapping an index. The cascade splits a subframe into runs of high and normal update
 * speed and carries unfinished high speed over in the channel.
 */
#include "wma_ll_predict.h"

#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_fixed.h"
#include "wma_ll_filters.h"
#include "wma_ll_kernels.h"
#include "wma_result.h"
#include "wma_transforms.h"

namespace {

// The buffer is untyped, so T has to be the width in which this filter's history was written; a
// mismatch would misread the taps and move the wrong number of bytes in Push.
template <typename T>
T* HistoryOf(const WmaLmsFilter* f) {
  return static_cast<T*>(f->history);
}

inline int32_t ClampSample(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

inline int16_t UpdateEntry(int32_t s, int16_t step) {
  return s > 0 ? step : s < 0 ? static_cast<int16_t>(-step) : static_cast<int16_t>(0);
}

// The taps in 32-bit arithmetic, 8 per loop step: the reference form, and
// the 32-bit filter's own.
template <typename T>
int32_t DotScalar(const int16_t* coefs, const T* history, uint32_t order) {
  uint32_t sum = 0;
  // An order that is not a multiple of 8 is rounded up here: order 12 reads 16 taps.
  for (uint32_t j = 0; j < order; j += 8) {
    for (uint32_t k = j; k < j + 8; ++k) sum += static_cast<uint32_t>(coefs[k]) * static_cast<uint32_t>(history[k]);
  }
  return wma_from_u32(sum);
}

// The window arithmetic needs 8 to capacity taps; the syntax never gives
// other orders, and a filter the stream never configured is left alone.
inline bool Runnable(const WmaLmsFilter* f) {
  return f->history && f->updates && f->coefs && f->order >= 8 && f->order <= f->capacity;
}

inline int32_t Predict(const WmaLmsFilter* f, int32_t dot) {
  // The arithmetic shift rounds towards minus infinity. With rounding 8 and shift 4, a dot of 100
  // gives 108 >> 4 = 6, and -100 gives -92 >> 4 = -6.
  return wma_asr32(wma_add32(static_cast<int32_t>(f->rounding), dot), f->shift);
}

void StepCoefs(int16_t* coefs, const int16_t* updates, uint32_t order, int32_t sign) {
  if (sign > 0) {
    for (uint32_t j = 0; j < order; ++j) coefs[j] = wma_wrap16(coefs[j] + updates[j]);
  } else if (sign < 0) {
    for (uint32_t j = 0; j < order; ++j) coefs[j] = wma_wrap16(coefs[j] - updates[j]);
  }
}

// Pushes one sample: the window slides down by one, and when it reaches the
// buffer's start the newest order entries move to the upper half, so the
// taps always stay contiguous.
template <typename T>
inline __attribute__((always_inline)) void Push(WmaLmsFilter* f, int32_t stored, int32_t output) {
  T* history = HistoryOf<T>(f);
  // With order 16, entries 0 to 15 are copied to 16 to 31 and recent becomes 15. The new sample
  // then lands on slot 15 and the window 15 to 30 holds it plus the 15 newest old ones. The
  // updates must move in step, as both arrays share the index.
  if (f->recent == 0) {
    memcpy(history + f->order, history, f->order * sizeof(T));
    memcpy(f->updates + f->order, f->updates, f->order * sizeof(int16_t));
    f->recent = f->order - 1;
  } else {
    f->recent -= 1;
  }
  history[f->recent] = static_cast<T>(stored);
  int16_t* u = f->updates + f->recent;
  u[0] = UpdateEntry(output, f->step);
  // A new entry keeps its size for order/16 samples, a quarter until
  // order/8, an eighth after that.
  u[f->groups16] = static_cast<int16_t>(wma_asr32(u[f->groups16], 2));
  u[f->groups8] = static_cast<int16_t>(wma_asr32(u[f->groups8], 1));
}

template <typename T>
void Update(WmaCore* core, WmaLmsFilter* f, int32_t s, int32_t p) {
  int32_t e = wma_sub32(s, p);
  // Must come before Push, which moves recent and changes the ageing entries of the window the
  // prediction was made from.
  StepCoefs(f->coefs, f->updates + f->recent, f->order, e > 0 ? 1 : e < 0 ? -1 : 0);
  Push<T>(f, ClampSample(s, core->sampleMin, core->sampleMax), s);
}

template <typename T>
void McPredict(WmaCore* core, WmaMcFilter* f, int32_t* x, int32_t* flags, int32_t add) {
  const T* history = static_cast<const T*>(f->history) + f->recent;
  uint32_t channels = core->channelCount;
  for (uint32_t c = 0; c < channels; ++c) {
    // A skipped channel keeps flags[c] at 0, which McUpdate later reads as a prediction of 0.
    if (!flags[c]) continue;
    const int16_t* row = f->coefs + c * f->histLen;
    uint32_t sum = 0;
    for (uint32_t j = 0; j < f->histLen; ++j) sum += static_cast<uint32_t>(row[j]) * static_cast<uint32_t>(history[j]);
    const int16_t* cross = f->crossCoefs + c * channels;
    // Lower channels contribute their value of this same instant. With add set they have already
    // been rebuilt, which is why c has to ascend.
    for (uint32_t j = 0; j < c; ++j) sum += static_cast<uint32_t>(cross[j]) * static_cast<uint32_t>(x[j]);
    int32_t p = wma_asr32(wma_add32(wma_from_u32(sum), static_cast<int32_t>(f->rounding)), f->shift);
    flags[c] = p;
    if (add) x[c] = wma_add32(x[c], p);
  }
}

template <typename T>
void McUpdate(WmaCore* core, WmaMcFilter* f, const int32_t* x, const int32_t* p) {
  uint32_t channels = core->channelCount;
  const int16_t* updates = f->updates + f->recent;
  for (uint32_t c = 0; c < channels; ++c) {
    int32_t e = wma_sub32(x[c], p[c]);
    // A zero error leaves this channel's coefficients alone. That covers a silent channel, whose
    // sample and prediction are both 0.
    if (e == 0) continue;
    int32_t sign = e > 0 ? 1 : -1;
    StepCoefs(f->coefs + c * f->histLen, updates, f->histLen, sign);
    int16_t* cross = f->crossCoefs + c * channels;
    for (uint32_t j = 0; j < c; ++j) {
      // The cross taps have no stored update entries, so their step is formed here from the signs
      // of the lower channel's sample and of the error.
      int32_t d = x[j] > 0 ? f->step : x[j] < 0 ? -f->step : 0;
      cross[j] = wma_wrap16(cross[j] + sign * d);
    }
  }
  T* history = static_cast<T*>(f->history);
  // Pushing from the last channel down leaves channel 0 at the front of the window, so each
  // coefficient row sees the channels in ascending order within an instant.
  for (uint32_t c = channels; c-- > 0;) {
    f->recent -= 1;
    history[f->recent] = static_cast<T>(ClampSample(x[c], core->sampleMin, core->sampleMax));
    f->updates[f->recent] = UpdateEntry(x[c], f->step);
  }
  // Unlike Push, this wraps after storing. With 2 channels and histLen 8, recent runs 8, 6, 4, 2,
  // 0 and returns to 8. It must be a multiple of the channel count, or the wrap at exactly 0 would
  // be missed.
  if (f->recent == 0) {
    memcpy(history + f->histLen, history, f->histLen * sizeof(T));
    memcpy(f->updates + f->histLen, f->updates, f->histLen * sizeof(int16_t));
    f->recent = f->histLen;
  }
}

}  // namespace

int32_t wma_ll_lms_predict16(const WmaLmsFilter* f) {
  return Predict(f, wma_dsp_dot_i16(f->coefs, HistoryOf<int16_t>(f) + f->recent, static_cast<int32_t>(f->groups8)));
}

int32_t wma_ll_lms_predict32(const WmaLmsFilter* f) {
  return Predict(f, DotScalar(f->coefs, HistoryOf<int32_t>(f) + f->recent, f->order));
}

void wma_ll_lms_update16(WmaCore* core, WmaLmsFilter* f, int32_t s, int32_t p) { Update<int16_t>(core, f, s, p); }
void wma_ll_lms_update32(WmaCore* core, WmaLmsFilter* f, int32_t s, int32_t p) { Update<int32_t>(core, f, s, p); }

// The runs take the machine's kernels; their results are the scalar
// forms' (wma_dsp_dot_i16, wma_dsp_add_sign_i16, DotScalar, StepCoefs) word
// for word.
int32_t wma_ll_run_lms16(WmaCore*, WmaLmsFilter* f, int32_t* r, int32_t n) {
  if (!Runnable(f)) return WMA_E_INVALIDARG;
  const WmaLlKernels* k = wma_ll_machine_kernels();
  int32_t groups = static_cast<int32_t>(f->groups8);
  int16_t* history = HistoryOf<int16_t>(f);
  for (int32_t i = 0; i < n; ++i) {
    int32_t p = Predict(f, k->dot16(f->coefs, history + f->recent, groups));
    int32_t s = wma_add32(p, r[i]);
    // The residual is s - p in wrapping arithmetic, so its sign serves directly as the error sign.
    k->addSign16(f->coefs, f->updates + f->recent, groups, r[i] > 0 ? 1 : r[i] < 0 ? -1 : 0);
    Push<int16_t>(f, ClampSample(s, -32768, 32767), s);
    r[i] = s;
  }
  return WMA_OK;
}

int32_t wma_ll_run_lms32(WmaCore*, WmaLmsFilter* f, int32_t* r, int32_t n) {
  if (!Runnable(f)) return WMA_E_INVALIDARG;
  const WmaLlKernels* k = wma_ll_machine_kernels();
  // The vector loops take whole groups of 8; an order the syntax never gives
  // finishes in the scalar forms' own way (the taps up to the next multiple
  // of 8, the step over exactly order).
  int32_t groups = static_cast<int32_t>(f->order >> 3);
  // For order 20 this gives 2 groups, whole = 16 and tapsEnd = 24: the sum reads 24 taps, while
  // the coefficient step stops at 20.
  uint32_t whole = 8u * static_cast<uint32_t>(groups);
  uint32_t tapsEnd = (f->order + 7u) & ~7u;
  int32_t* history = HistoryOf<int32_t>(f);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t* h = history + f->recent;
    uint32_t dot = static_cast<uint32_t>(k->dot32(f->coefs, h, groups));
    for (uint32_t j = whole; j < tapsEnd; ++j) dot += static_cast<uint32_t>(f->coefs[j]) * static_cast<uint32_t>(h[j]);
    int32_t p = Predict(f, wma_from_u32(dot));
    int32_t s = wma_add32(p, r[i]);
    int32_t sign = r[i] > 0 ? 1 : r[i] < 0 ? -1 : 0;
    const int16_t* u = f->updates + f->recent;
    k->addSign16(f->coefs, u, groups, sign);
    if (whole < f->order) StepCoefs(f->coefs + whole, u + whole, f->order - whole, sign);
    Push<int32_t>(f, ClampSample(s, -8388608, 8388607), s);
    r[i] = s;
  }
  return WMA_OK;
}

int32_t wma_ll_speed_windows(int32_t n, int32_t t, int32_t h, WmaLlSpeedSegment* seg, int32_t* fastLeftOut) {
  int32_t count = 0;
  auto add = [&](int32_t start, int32_t end, int32_t high) {
    // Empty spans are dropped here, so the branches below can add their spans without testing for
    // them.
    if (start < end) seg[count++] = WmaLlSpeedSegment{start, end, high};
  };
  int32_t half = n >> 1;
  // The transient lies beyond the carried-in span, so the two stay apart. With n = 2048, t = 1500
  // and h = 100 the spans are [0,100) high, [100,1500) normal and [1500,2048) high, and 1500 +
  // 1024 - 2048 = 476 samples carry over.
  if (t >= 0 && t > h) {
    int32_t e = t + half < n ? t + half : n;
    add(0, h < n ? h : n, 1);
    add(h, t, 0);
    add(t, e, 1);
    add(e, n, 0);
    int32_t left = t + half - n;
    *fastLeftOut = left > 0 ? left : 0;
  } else {
    int32_t e = h;
    // Here the carried span reaches the transient, or there is none, so one high span runs to the
    // later end. With n = 2048, t = 50 and h = 100 it ends at 50 + 1024 = 1074.
    if (t >= 0 && t + half > e) e = t + half;
    int32_t cut = e < n ? e : n;
    add(0, cut, 1);
    add(cut, n, 0);
    int32_t left = e - n;
    *fastLeftOut = left > 0 ? left : 0;
  }
  return count;
}

int32_t wma_ll_run_cascade(WmaCore* core, WmaChannel* ch, int32_t (*runner)(WmaCore*, WmaLmsFilter*, int32_t*, int32_t),
                           int32_t* x, int32_t n, int32_t fastLeft) {
  WmaLlSpeedSegment seg[4];
  int32_t left = 0;
  int32_t count = wma_ll_speed_windows(n, ch->llTransient, fastLeft, seg, &left);
  ch->llFastLeft = left;
  int32_t filters = ch->llFilterCount < 1 ? 0 : ch->llFilterCount > 4 ? 4 : ch->llFilterCount;
  // Each filter finishes the whole subframe before the next begins, because its output is the
  // residual of the filter with the next lower index.
  for (int32_t k = filters; k-- > 0;) {
    WmaLmsFilter* f = &ch->llFilters[k];
    for (int32_t s = 0; s < count; ++s) {
      if (seg[s].high) wma_ll_set_filter_step(core, f, 1);
      int32_t result = runner(core, f, x + seg[s].start, seg[s].end - seg[s].start);
      // The step is switched back before the result is tested, so a failing run does not leave the
      // filter at high speed.
      if (seg[s].high) wma_ll_set_filter_step(core, f, 0);
      if (result < 0) return result;
    }
  }
  return WMA_OK;
}

int32_t wma_ll_run_channel_filters(WmaDecoder* d, WmaChannel* ch, int32_t* x, int32_t n) {
  if (!d->llRunner) return WMA_E_INVALIDARG;
  return wma_ll_run_cascade(d->core, ch, d->llRunner, x, n, ch->llFastLeft);
}

void wma_ll_mc_predict16(WmaCore* core, WmaMcFilter* f, int32_t* x, int32_t* flags, int32_t add) {
  McPredict<int16_t>(core, f, x, flags, add);
}
void wma_ll_mc_predict32(WmaCore* core, WmaMcFilter* f, int32_t* x, int32_t* flags, int32_t add) {
  McPredict<int32_t>(core, f, x, flags, add);
}
void wma_ll_mc_update16(WmaCore* core, WmaMcFilter* f, const int32_t* x, const int32_t* p) {
  McUpdate<int16_t>(core, f, x, p);
}
void wma_ll_mc_update32(WmaCore* core, WmaMcFilter* f, const int32_t* x, const int32_t* p) {
  McUpdate<int32_t>(core, f, x, p);
}
void wma_ll_mc_run16(WmaCore* core, WmaMcFilter* f, int32_t* x, int32_t* flags) {
  // The flags array carries the predictions from this call to the update, which takes the error
  // from them.
  McPredict<int16_t>(core, f, x, flags, 1);
  McUpdate<int16_t>(core, f, x, flags);
}
void wma_ll_mc_run32(WmaCore* core, WmaMcFilter* f, int32_t* x, int32_t* flags) {
  McPredict<int32_t>(core, f, x, flags, 1);
  McUpdate<int32_t>(core, f, x, flags);
}

void wma_ll_scale_samples(int32_t* x, int32_t n, int16_t factor) {
  for (int32_t i = 0; i < n; ++i) x[i] = wma_mul32(x[i], factor);
}
