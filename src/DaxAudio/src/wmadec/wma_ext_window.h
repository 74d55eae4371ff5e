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

// Three block operations the decoding path does not call.
// The (1, 0, 0) overlap of a and b into out (na/2 + nb/2 words), each word
// then averaged with c's word at its place, halved toward zero; c is read
// after the overlap is written, so it must not be out. The overlap's result.
int32_t wma_rec_overlap_blocks_averaged(WmaCore* core, int32_t* out, int32_t* a, int32_t* b, const int32_t* c,
                                        int32_t na, int32_t nb, int32_t useBounds);
// The analysis window of a 2n-sample block (as wma_rec_apply_analysis_window),
// its quarter fold, then the DST-IV of its first n words with gain 2^30
// (input reversed, wma_dsp_dst4_via_dct4 on the module's DCT-IV and FFT).
// The DST's result.
int32_t wma_rec_window_fold_dst4(WmaCore* core, int32_t* block, int32_t prev, int32_t n, int32_t next,
                                 int32_t useBounds);
// Permutes the quarters Q0 Q1 Q2 Q3 (n/2 words each) of a 2n-word block in
// place: each half reversed, the quarters then rotated one place toward the
// end and the new first quarter negated (wrapping), giving
// -rev(Q2) rev(Q1) rev(Q0) rev(Q3). An n that is odd or below 2 leaves the
// block alone.
void wma_rec_permute_quarters(int32_t* block, int32_t n);

#endif  // WMA_EXT_WINDOW_H
