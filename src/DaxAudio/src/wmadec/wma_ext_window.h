#ifndef WMA_EXT_WINDOW_H
#define WMA_EXT_WINDOW_H

// Block operations of the coding extensions on whole time-domain blocks
// outside the reconstruction buffers: the analysis window before the
// 256-coefficient transform, the overlap-add of neighbouring blocks (also
// combining two sources) and the quarter fold. All use the sine-window
// rotation recurrence.

#include <stdint.h>

struct WmaCore;

// The recurrence of an overlap of length l: words (sin, cos, previous sin,
// previous cos, step) in Q30 (step: 2 sin(pi / 2l)). The per-size constants
// serve l = 64 .. 4096 (powers of two); every other positive length, which
// the extension layouts also produce (a record of F / N_max samples, 8 for
// 512 / 64), gets its words computed.
void wma_rec_init_window_recurrence(int32_t l, int32_t words[5]);

// Windows a block of 2n samples in place for a subframe of size n between
// the sizes prev and next: zeros outside, a rising and a falling sine edge
// over the half-overlaps (the left and right bounds of the tile geometry
// with useBounds, else half the smaller size).
void wma_rec_apply_analysis_window(WmaCore* core, int32_t* block, int32_t prev, int32_t n, int32_t next,
                                   int32_t useBounds);

// Overlap-adds blocks a and b (of sizes na and nb) into out; modes (f1, f2,
// f3): (1, 0, 1) b reversed first, (1, 0, 0), (0, 1, 0) combining a + g and
// b + d, (1, 1, 0). 0x80004005 for any other mode, nothing written.
int32_t wma_rec_overlap_blocks(WmaCore* core, int32_t* out, int32_t* a, int32_t* b, const int32_t* g,
                               const int32_t* d, int32_t na, int32_t nb, int32_t f1, int32_t f2, int32_t f3,
                               int32_t useBounds);

// Sum/difference fold of a 2n-word block for n = 64 .. 2048 (powers of
// two); any other n leaves the block alone.
void wma_rec_fold_quarters(int32_t* block, int32_t n);

// Copies n/2 words of in (its second half when second is set) to out.
void wma_rec_copy_half(int32_t* out, const int32_t* in, int32_t n, int32_t second);

#endif  // WMA_EXT_WINDOW_H
