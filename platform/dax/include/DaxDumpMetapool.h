#ifndef DAX_DUMP_METAPOOL_H
#define DAX_DUMP_METAPOOL_H

#include "IDaxPool.h"

/// A sink of text lines (a log, a file). Lines come without their end.
class IDaxTextStream {
 public:
  /// Takes one line; valid only during the call.
  virtual void WriteLine(const char* line) = 0;

 protected:
  ~IDaxTextStream() {}
};

/// Writes every item of pool to out, one line each, in pool order:
///   "<position>: <key>[<index>] = <value>"
/// where a text is quoted with its control characters, quotes and
/// backslashes escaped (cut after 256 bytes with "..."), a 32-bit or
/// 64-bit value is given in decimal and hex, and bytes as their count and
/// the first 32 in hex. A first line names the pool and its item count. A
/// pool that changes during the dump is dumped again from the start
/// ("metapool changed, dump restarted"), at most 8 times. 0; 11 for a null
/// pool or stream; 40 when the pool kept changing; else the pool's error.
DAX_API VelmoraError DaxDumpMetapool(IDaxPool* pool, IDaxTextStream* out);

#endif  // DAX_DUMP_METAPOOL_H
