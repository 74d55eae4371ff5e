// Fixed-width integer and character types used throughout the web engine's
// interface.
#ifndef CEF_INCLUDE_BASE_CEF_BASICTYPES_H_
#define CEF_INCLUDE_BASE_CEF_BASICTYPES_H_

#include <cstddef>
#include <cstdint>

typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

// One UTF-16 code unit.
typedef char16_t char16;

#endif  // CEF_INCLUDE_BASE_CEF_BASICTYPES_H_
