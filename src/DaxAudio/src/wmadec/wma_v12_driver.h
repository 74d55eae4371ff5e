#ifndef WMA_V12_DRIVER_H
#define WMA_V12_DRIVER_H

// The subframe driver of versions 1 and 2: per subframe the header (sizes,
// mid/side and coded flags, quantiser step, noise substitution, scale
// factors or envelope codes), then each coded channel's run-level
// coefficients with the basic symbol decoder, reconstructed by the
// stream's path, mid/side undone and the DCT-IV run in place at each
// channel's reconstruction cursor; the frame layer windows and overlaps
// after it. The stream's path, chosen at open:
//
// - scale factors without noise substitution: each level placed at once
//   with its band's weight (weighted placement);
// - scale factors with noise substitution: levels decoded whole, then the
//   scale-factor reconstruction with its noise;
// - envelope codes (encoder option bit 0 clear): the LPC envelope, levels
//   decoded whole, then the LPC reconstruction with its noise.
//
// Every step is resumable: input needed (0x80040004) keeps the state and
// the same call continues after the next packet. Nothing is allocated after
// open.

#include <stdint.h>

struct WmaDecoder;

// Set-up at open for a version 1 or 2 stream, after the channel records and
// the parsers' state exist: the coded range and the noise boundary, the
// generator, the run-level sets, scale-factor, noise-power and envelope
// tables from the plug-in's registry, the envelope and level buffers, the
// noise reader and the driver slot. 0, 0x8007000E, 0x80040000 (a table
// missing, or a noise boundary below band 1).
int32_t wma_v12_attach(WmaDecoder* decoder);

// Releases what wma_v12_attach allocated; safe on a decoder without it.
void wma_v12_detach(WmaDecoder* decoder);

// The driver, called by the frame machine until driverState is 8: 0 start
// (the frame's layouts at its first subframe), 1 the subframe header, 2 the
// coded channels' coefficients, 5 mid/side and the DCT-IV, 8 done. At the
// end of a subframe frameComplete tells whether it was the frame's last.
// 0, 0x80040004 (the same call continues after the next packet), 0x80040002
// (corrupt) or 0x80040000 (no table set for a channel).
int32_t wma_dec_drive_subframe_v12(WmaDecoder* decoder);

#endif  // WMA_V12_DRIVER_H
