// C interface of the web engine's strings. A string is a buffer with a length
// and the function that frees it; every conversion and copy goes through these
// exported functions, so that a library loaded into the process (the media
// peer) allocates and frees with the executable's own code.
#ifndef CEF_INCLUDE_INTERNAL_CEF_STRING_TYPES_H_
#define CEF_INCLUDE_INTERNAL_CEF_STRING_TYPES_H_

#include <stddef.h>

#include "include/base/cef_basictypes.h"
#include "include/internal/cef_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// UTF-16 text; `dtor` is null when the buffer is not owned.
typedef struct _cef_string_utf16_t {
  char16* str;
  size_t length;
  void (*dtor)(char16* str);
} cef_string_utf16_t;

// UTF-8 text; `dtor` is null when the buffer is not owned.
typedef struct _cef_string_utf8_t {
  char* str;
  size_t length;
  void (*dtor)(char* str);
} cef_string_utf8_t;

// The web engine's default string type.
typedef cef_string_utf16_t cef_string_t;

// Sets `output` to the `src_len` code units at `src`. With `copy` non-zero the
// text is copied into a buffer `output` owns; otherwise `output` refers to
// `src`, which must outlive it. Frees what `output` held before. Returns 1, or
// 0 when memory runs out (then `output` is empty).
CEF_EXPORT int cef_string_utf16_set(const char16* src, size_t src_len,
                                    cef_string_utf16_t* output, int copy);
CEF_EXPORT int cef_string_utf8_set(const char* src, size_t src_len,
                                   cef_string_utf8_t* output, int copy);

// Frees the buffer when owned and leaves the string empty.
CEF_EXPORT void cef_string_utf16_clear(cef_string_utf16_t* str);
CEF_EXPORT void cef_string_utf8_clear(cef_string_utf8_t* str);

// Compares code unit by code unit: < 0, 0 or > 0.
CEF_EXPORT int cef_string_utf16_cmp(const cef_string_utf16_t* str1,
                                    const cef_string_utf16_t* str2);

// Converts `src_len` bytes of UTF-8 into an owned UTF-16 `output`. Every
// malformed sequence becomes U+FFFD; the rest of the text is kept. Returns 1
// when the input was well-formed, 0 otherwise.
CEF_EXPORT int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                                        cef_string_utf16_t* output);

// Converts `src_len` UTF-16 code units into an owned UTF-8 `output`. Every
// unpaired surrogate becomes U+FFFD; the rest of the text is kept. Returns 1
// when the input was well-formed, 0 otherwise.
CEF_EXPORT int cef_string_utf16_to_utf8(const char16* src, size_t src_len,
                                        cef_string_utf8_t* output);

// Widens `src_len` ASCII bytes into an owned UTF-16 `output`. Bytes above
// 0x7F are not ASCII and become U+FFFD. Returns 1, or 0 on such bytes.
CEF_EXPORT int cef_string_ascii_to_utf16(const char* src, size_t src_len,
                                         cef_string_utf16_t* output);

#ifdef __cplusplus
}
#endif

#endif  // CEF_INCLUDE_INTERNAL_CEF_STRING_TYPES_H_
