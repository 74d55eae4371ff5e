#ifndef DAX_CHAR_ARRAY_H
#define DAX_CHAR_ARRAY_H

#include <stdarg.h>

#include "DaxArray.h"

/// Growable text and byte buffer. After write() the bytes are followed by a
/// NUL that is not counted in the length, so data() reads as a C text.
class DaxCharArray : public DaxArray<char> {
 public:
  /// An empty buffer growing by granularity bytes.
  explicit DaxCharArray(uint32_t granularity = 64) : DaxArray<char>(granularity) {}
  /// Appends the printf-style formatted text: 0, or 12 with the buffer unchanged.
  DAX_API VelmoraError write(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// As write, with a va_list.
  DAX_API VelmoraError vwrite(const char* fmt, va_list args);
};

#endif  // DAX_CHAR_ARRAY_H
