#ifndef WMA_LPC_ENVELOPE_H
#define WMA_LPC_ENVELOPE_H

// The low-rate spectral envelope of versions 1 and 2: a channel coded
// without scale factors sends ten line-spectral-pair codes per subframe;
// they become ten prediction coefficients and those one envelope value per
// coefficient, |A(e^(j pi i / N))|^(-1/2) in Q21, all in fixed point.

#include <stdint.h>

struct WmaCore;
struct WmaChannel;

enum { WMA_LPC_ORDER = 10, WMA_LSP_CODEBOOK_ROW = 16 };

// Coefficients 1 to 5 of the symmetric polynomial P and the antisymmetric Q
// (Q27) from the codes, each code indexing its row of the core's codebook
// (lspCodebook: 10 rows of 16 Q30 values). 0x80040000 without a codebook,
// 0x80070057 for an order other than 10.
int32_t wma_rec_lsp_polynomials(const WmaCore* core, const uint8_t* codes, int32_t* p, int32_t* q, int32_t order);

// The prediction coefficients c[0..9] (Q27, A(z) = 1 - sum c[k-1] z^-k) of
// the codes.
int32_t wma_rec_lsp_to_lpc(const WmaCore* core, const uint8_t* codes, int32_t* coefficients, int32_t order);

// Writes the channel's envelope (N values into WmaChannel::envelope, which
// holds the frame size) and its maximum over the coded size: N is the coded
// size, or the frame size for a version 1 or 2 stream whose encoder options
// lack bit 5. 0x80004005 for a coded size below 1, a size the evaluation
// cannot split into quarters or the buffer cannot hold, no buffer, or an
// envelope that is 0 throughout.
int32_t wma_rec_compute_lpc_envelope(const WmaCore* core, const int32_t* coefficients, WmaChannel* channel);

// Maps a kept envelope to the current subframe size: each value repeated
// when the size grew, every r-th kept when it shrank. 0x80040002 for sizes
// the frame-sized buffer cannot hold.
int32_t wma_rec_resize_envelope(const WmaCore* core, WmaChannel* channel);

// The inverse fourth root of a power s (Q50): s^(-1/4) in Q21 (the value
// above with A's power), 0xFFFFFFFF below 2^20; exposed for the tests.
uint32_t wma_rec_inverse_fourth_root(uint64_t s);

#endif  // WMA_LPC_ENVELOPE_H
