#ifndef WMA_LL_FILTERS_H
#define WMA_LL_FILTERS_H

// The adaptive prediction filters of the lossless path: the records, their
// allocation, restart and speed switch. The prediction and update kernels
// join this module with the lossless decoding.

#include <stdint.h>

struct WmaCore;

// One sign-sign LMS filter; every channel holds four of capacity 256.
struct WmaLmsFilter {
  uint32_t order;       // taps: a multiple of 8 from 8 to 256
  uint32_t groups8;     // order / 8
  uint32_t groups16;    // order / 16
  uint32_t sentCount;   // coefficients sent in the stream
  uint32_t sentBits;    // width of each sent coefficient
  uint32_t shift;       // right shift of the prediction, 0 to 12
  uint32_t rounding;    // 1 << (shift - 1), 0 for shift 0
  int16_t speed;        // 1 normal, 2 high
  int16_t step;         // 8 normal, 16 high
  uint32_t recent;      // newest entry of history and updates
  void* history;        // 2 x capacity samples (room for 32-bit entries)
  int16_t* updates;     // 2 x capacity update entries
  int16_t* coefs;       // capacity coefficients
  int16_t* sentCoefs;   // capacity coefficients as sent
  uint32_t capacity;    // taps the buffers were allocated for
};

// The multichannel filter embedded in the core.
struct WmaMcFilter {
  uint32_t order;         // frames of history: 2, 4, 6 or 8
  uint32_t histLen;       // channels x order
  uint32_t shift;
  uint32_t rounding;
  uint32_t coefBits;
  uint32_t recent;
  void* history;          // 2 x histLen samples (room for 32-bit entries)
  int16_t* coefs;         // channels x histLen
  int16_t* sentCoefs;
  int16_t* crossCoefs;    // channels x channels
  int16_t* sentCrossCoefs;
  int16_t* updates;       // 2 x histLen
  int16_t step;           // 1
  uint32_t capacity;      // order given at allocation (sizes of the buffers)
  uint32_t channels;      // channel count given at allocation
};

// Allocates the four buffers of a filter of capacity taps (order := capacity),
// 64-byte aligned and zero-filled; 0, or 0x8007000E at the first failure
// (what was allocated stays for wma_ll_free_filter).
int32_t wma_ll_alloc_filter(WmaLmsFilter* filter, uint16_t capacity);
// Frees the filter's buffers; a zeroed filter is fine.
void wma_ll_free_filter(WmaLmsFilter* filter);
// Restarts the filter: zero (or sent, with the core's llLmsSend) coefficients,
// cleared history and updates, normal speed; 0.
int32_t wma_ll_reset_filter(WmaCore* core, WmaLmsFilter* filter);
// Switches the update window to high (1) or normal (0) speed.
void wma_ll_set_filter_step(WmaCore* core, WmaLmsFilter* filter, int32_t high);

// Allocates the multichannel filter for the core's channel count with
// capacity frames of history; 0 or 0x8007000E.
int32_t wma_ll_alloc_mc_filter(WmaCore* core, WmaMcFilter* filter, int16_t capacity);
void wma_ll_free_mc_filter(WmaMcFilter* filter);
// Restarts the core's multichannel filter.
void wma_ll_reset_mc_filter(WmaCore* core, WmaMcFilter* filter);

#endif  // WMA_LL_FILTERS_H
