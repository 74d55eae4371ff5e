/*
 * Rebuilds integer samples with recursive filters. Deemphasis and the quantizer step work in place
 * on the subframe of each listed channel, skipping channels without a sample buffer; LPC synthesis
 * turns a residual into samples. Both filters carry their newest outputs in a history, so
 * subframes must be run in stream order.
 */
#include "wma_ll_fixed.h"

#include <string.h>

#include "wma_channel.h"
#include "wma_core.h"
#include "wma_fixed.h"

namespace {

const int32_t kLpcHistory = 40;

// v(k): x[k] for k >= 0, the history for k < 0 (h[0] the newest).
inline int32_t Past(const int32_t* x, const int32_t* h, int32_t k) { return k >= 0 ? x[k] : h[-1 - k]; }

}  // namespace

int32_t* wma_ll_subframe_samples(WmaChannel* ch) {
  return ch->geometry.reconCursor ? ch->geometry.reconCursor + ch->geometry.layouts[0].fillPos : nullptr;
}

// Each output feeds the next: with p 1, c[0] 1, s 1, h[0] 4 and x = 10, 10, the results are 12 and
// 16, and h[0] becomes 16.
void wma_ll_deemphasis(int32_t* x, int32_t n, int32_t* h, int32_t p, const int32_t* c, int32_t s) {
  if (p < 1 || p > 4 || n < 1) return;
  for (int32_t i = 0; i < n; ++i) {
    // Unsigned sums wrap on overflow, where signed ones would be undefined.
    uint32_t a = 0;
    for (int32_t j = 0; j < p; ++j) a += static_cast<uint32_t>(c[j]) * static_cast<uint32_t>(Past(x, h, i - 1 - j));
    x[i] = wma_add32(x[i], wma_asr32(wma_from_u32(a), static_cast<unsigned>(s)));
  }
  // The newest p outputs; a subframe shorter than the order keeps the older
  // history entries behind them.
  int32_t old[4];
  // Copied first because h is overwritten in place; h must hold 4 entries even when p is smaller.
  memcpy(old, h, sizeof(old));
  for (int32_t k = 0; k < p; ++k) h[k] = k < n ? x[n - 1 - k] : old[k - n];
}

int32_t wma_ll_run_deemphasis(WmaCore* core) {
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel* ch = &core->channelRecords[core->listedChannels[i]];
    int32_t* x = wma_ll_subframe_samples(ch);
    if (!x) continue;
    wma_ll_deemphasis(x, ch->curSize, ch->llDeemphHist, static_cast<int32_t>(core->llDeemphOrder),
                      core->ll.deemphCoefs, core->ll.deemphShift);
  }
  return 1;
}

void wma_ll_apply_quant_step(WmaCore* core) {
  for (int16_t i = 0; i < core->listedCount; ++i) {
    WmaChannel* ch = &core->channelRecords[core->listedChannels[i]];
    int32_t* x = wma_ll_subframe_samples(ch);
    if (!x) continue;
    for (int32_t k = 0; k < ch->curSize; ++k) x[k] = wma_mul32(x[k], core->ll.quantStep);
  }
}

void wma_ll_run_lpc_synthesis(WmaCore* core, int32_t* x, int32_t* h, const int32_t* r, const int32_t* a, int32_t n,
                              int16_t order) {
  if (n < 1) return;
  int32_t p = order < 0 ? 0 : order > 32 ? 32 : order;
  unsigned s = static_cast<unsigned>(core->ll.lpcShift);
  bool seekable = core->ll.seekable != 0;
  for (int32_t i = 0; i < n; ++i) {
    // For r = 5, 2, 1 this start yields 5, 7, 10. Samples from p on use only x, so a seekable run
    // never reads h.
    if (i < p && seekable) {
      // No history after a restart: a fixed second-order predictor starts.
      if (i == 0) x[0] = r[0];
      else if (i == 1) x[1] = wma_add32(r[1], x[0]);
      else x[i] = wma_sub32(wma_add32(r[i], wma_shl32(x[i - 1], 1)), x[i - 2]);
      continue;
    }
    uint32_t sum = 0;
    if (i >= p) {
      for (int32_t j = 0; j < p; ++j) sum += static_cast<uint32_t>(a[j]) * static_cast<uint32_t>(x[i - 1 - j]);
    } else {
      for (int32_t j = 0; j < p; ++j) sum += static_cast<uint32_t>(a[j]) * static_cast<uint32_t>(Past(x, h, i - 1 - j));
    }
    x[i] = wma_sub32(r[i], wma_asr32(wma_from_u32(sum), s));
  }
  // All 40 entries are kept whatever the order, so a later call may use a higher one. With n 8, h
  // gets 8 new samples, then old[0] to old[31].
  int32_t old[kLpcHistory];
  memcpy(old, h, sizeof(old));
  for (int32_t k = 0; k < kLpcHistory; ++k) h[k] = k < n ? x[n - 1 - k] : old[k - n];
}
