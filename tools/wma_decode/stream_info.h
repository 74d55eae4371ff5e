#ifndef STREAM_INFO_H
#define STREAM_INFO_H

// What `wma_decode --info` prints: the format block's fields, the packet
// count, and from a decoder of the core (linked into the tool, the same
// code the plug-in carries) the stream's derived configuration and the
// header fields of every frame its packets begin.

#include <cstdio>

#include "wma_stream_file.h"

// Prints the format block and the packet count.
void PrintFormatBlock(const WmaStreamFile& file, FILE* out);

// Opens a decoder for the stream as the codec class does (16-bit PCM of the
// stream's rate and layout) and prints "open: ok" with the configuration,
// then walks every packet and prints each frame header; or prints why the
// stream was refused ("open: refused 0x80040000: ..."). Returns the open
// result.
int PrintStreamWalk(const WmaStreamFile& file, FILE* out);

#endif  // STREAM_INFO_H
