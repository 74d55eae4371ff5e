#ifndef WMA_FRAME_HEADER_H
#define WMA_FRAME_HEADER_H

// The frame header: how each channel's frame is cut into subframes and, in
// version 3, the frame length, the channel mix matrix, the dynamic-range
// control code and the trims at the stream's ends. Every reader here is
// resumable: a shortage of input (0x80040004) returns with the state in the
// decoder's syntax record, and the next call continues where it stopped.

#include <stdint.h>

struct WmaDecoder;

// Reads the frame header from the main reader. The frame layer sets the
// state to 2 before the first frame after creation or reset, to 1 before
// every later one, and calls until the result is not 0x80040004; the state
// is 0 when the header is complete. 0x80040002 for sizes out of [S, F],
// layouts that do not cut the frame, or variable sizes with N below 2.
int32_t wma_hdr_read_frame_header(WmaDecoder* decoder);

// Version 3: reads the subframe layout of every channel into layout slot
// slot (0 on every decoding path); resumes at the start of an interrupted
// step.
int32_t wma_hdr_read_subframe_layout(WmaDecoder* decoder, int32_t slot);

// Starts layout slot slot of every channel afresh for the next frame: the
// last size of the frame moves in front of the list, count and fill 0.
void wma_hdr_reset_subframe_layout(WmaDecoder* decoder, int32_t slot);

// The channel mix matrix (version 3, several channels, lossy); resumable
// through its own state (0 .. 4, 4 when done).
int32_t wma_hdr_read_mix_matrix(WmaDecoder* decoder);

// Version 3, after the frame's last subframe: 1 bit, another frame follows
// in the packet.
int32_t wma_hdr_read_frame_follows(WmaDecoder* decoder);

#endif  // WMA_FRAME_HEADER_H
