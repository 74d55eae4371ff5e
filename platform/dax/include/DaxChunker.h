#ifndef DAX_CHUNKER_H
#define DAX_CHUNKER_H

// The engine's PCM chunker: cuts a stream of interleaved PCM bytes, written
// in pieces of any size, into samples of whole frames with their times, and
// hands each to a callback inside the write that completed it.
//
// Times are engine time (DaxTime, 70560 units per millisecond). A sample's
// time comes from the frames written since the last time base, so that
// rounding never adds up: the sample that ends after frame n ends at
// base + n * 70,560,000 / rate (scaled by the reset's rate factor). A frame
// cut by the end of a write is kept and completed by the next write's first
// bytes; a sample carries at most 20 ms of frames (at least one frame).

#include <stddef.h>

#include "DaxTypes.h"

struct VelmoraMediaType;

/// Receives the samples; called on the writing thread, inside Write and End.
class DaxChunkCallback {
 public:
  virtual ~DaxChunkCallback() {}
  /// One sample of size bytes (whole frames) on stream, starting at pts and
  /// lasting duration. A code other than 0 ends the write with that code.
  virtual VelmoraError OnChunk(uint32_t stream, const uint8_t* data, size_t size, DaxTime pts, DaxTime duration,
                               uint32_t flags) = 0;
  /// The end of the stream's samples.
  virtual VelmoraError OnChunkEnd(uint32_t stream) = 0;
};

class IDaxChunker {
 public:
  /// Destroys the chunker; bytes of an unfinished frame are dropped.
  virtual void Release() = 0;
  /// Starts a new time line: the next frame begins at pts, and time runs at
  /// rate_num / rate_den of the recorded rate (1, 1: as recorded; 1, 2 gives
  /// every sample twice its recorded duration). Drops an unfinished frame
  /// and a pending mark. 11 for a zero factor.
  virtual VelmoraError Reset(DaxTime pts, uint32_t rate_num, uint32_t rate_den) = 0;
  /// Cuts data into samples: frames kept from the last write first. A pts
  /// other than 0 makes it the time of the next frame (a new time base);
  /// flags go on every sample this write completes. 11 for null data with
  /// a size; a callback's code ends the write (bytes after the sample that
  /// failed are not taken).
  virtual VelmoraError Write(const void* data, size_t size, DaxTime pts, uint32_t flags) = 0;
  /// The end of the stream: an unfinished frame is dropped; with the end
  /// marker chosen at creation, the callback's OnChunkEnd follows.
  virtual VelmoraError End() = 0;
  /// Test hook: the next sample carries flags as well (0x20, a new time
  /// base, is never set by the chunker for a plain PCM stream).
  virtual void MarkNextChunk(uint32_t flags) = 0;

 protected:
  virtual ~IDaxChunker() {}
};

/// A chunker for audio of type (interleaved PCM: rate, channels and bits
/// per sample, or its block alignment as the frame size) on stream.
/// end_marker: End calls OnChunkEnd (a caller that ends the stream itself
/// passes false). 11 for a missing output, type or callback, or a type
/// without rate, channels or sample size; 12 without memory.
DAX_API VelmoraError DaxCreateChunker(IDaxChunker** out, const VelmoraMediaType* type, uint32_t stream,
                                      DaxChunkCallback* callback, bool end_marker);

#endif  // DAX_CHUNKER_H
