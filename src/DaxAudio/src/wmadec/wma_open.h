#ifndef WMA_OPEN_H
#define WMA_OPEN_H

// Opening and configuring a decoder's core.

#include <stdint.h>

struct WmaCore;

// Core reset, run by every decoder reset: frame counter, ready window and
// per-channel state cleared, quantiser step 64. Result 0.
int32_t wma_cfg_reset(WmaCore* core);

#endif  // WMA_OPEN_H
