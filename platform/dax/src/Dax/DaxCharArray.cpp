/*
 * Appends printf-style text to a character array, measuring it first so that the array is grown
 * once before the text is written.
 */
#include <stdio.h>

#include "DaxCharArray.h"

VelmoraError DaxCharArray::write(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  VelmoraError err = vwrite(fmt, args);
  va_end(args);
  return err;
}

VelmoraError DaxCharArray::vwrite(const char* fmt, va_list args) {
  if (!fmt) return DAXERR_INVALID_ARG;
  // A formatting pass uses up its va_list, so measuring works on a copy.
  va_list measure;
  va_copy(measure, args);
  int needed = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (needed < 0) return DAXERR_INVALID_ARG;
  uint32_t old_length = length();
  // Length 5 plus "abc" needs 5 + 3 + 1 = 9 bytes.
  uint64_t total = static_cast<uint64_t>(old_length) + static_cast<uint32_t>(needed) + 1;
  if (total > 0x7FFFFFFFu) return DAXERR_OUT_OF_MEMORY;
  // Room for the text and the terminator that keeps data() readable as C text.
  VelmoraError err = reserve(static_cast<uint32_t>(total));
  if (err) return err;
  vsnprintf(data() + old_length, static_cast<size_t>(needed) + 1, fmt, args);
  m_length = old_length + static_cast<uint32_t>(needed);
  return DAX_OK;
}
