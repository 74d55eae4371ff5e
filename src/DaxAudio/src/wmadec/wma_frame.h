#ifndef WMA_FRAME_H
#define WMA_FRAME_H

// Packet and frame decoding: the packet loop behind wma_dec_decode (packet
// headers, spill-over, resynchronisation, time stamps) and the frame state
// machine that advances a frame by one subframe per call.

#include <stdint.h>

struct WmaDecoder;

// Runs the frame state machine (frameState 0..9) until a subframe's samples
// are final, the packet holds no further frame or input runs out. *readyCount
// (and *leadingOverlap when given) start at 0. 0, 4 (no further frame starts
// in this packet), 0x80040004 (input needed: the same call continues after
// the next packet), 0x80040002 (corrupt), 0x80040000 (a part of the format
// this build does not decode: lossless subframes, coding extensions, a
// missing subframe driver; logged) or another failure. On return the status
// is 3 with readyCount set when samples are ready, else 2.
int32_t wma_dec_run_frame(WmaDecoder* decoder, uint16_t* readyCount, int16_t* leadingOverlap);

// The subframe driver installed while the stream's subframe decoding is not
// built: 0x80040000 with a log line.
int32_t wma_dec_drive_subframe_unbuilt(WmaDecoder* decoder);

#endif  // WMA_FRAME_H
