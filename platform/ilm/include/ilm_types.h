// Types of the Wayland IVI layer management (ILM) API.
#ifndef ILM_TYPES_H
#define ILM_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t t_ilm_uint;
typedef int32_t t_ilm_int;
typedef float t_ilm_float;
typedef t_ilm_uint t_ilm_surface;
// A 32-bit integer rather than C++ bool, so C and C++ code agree on the size of flags in structs
// and return values.
typedef t_ilm_uint t_ilm_bool;

// Success is 0, so compare a result with ILM_SUCCESS; tested as a boolean, success would read as
// false.
typedef enum ilmErrorTypes {
  ILM_SUCCESS = 0,
  ILM_FAILED = 1,
  ILM_ERROR_INVALID_ARGUMENTS = 2,
  ILM_ERROR_ON_CONNECTION = 3,
  ILM_ERROR_RESOURCE_ALREADY_INUSE = 4,
  ILM_ERROR_RESOURCE_NOT_FOUND = 5,
  ILM_ERROR_NOT_IMPLEMENTED = 6,
  ILM_ERROR_UNEXPECTED_MESSAGE = 7,
} ilmErrorTypes;

// What ILM knows of one surface. The on-screen rectangle (destination) is the
// four 32-bit members from byte 32 on.
struct ilmSurfaceProperties {
  t_ilm_float opacity;          // 0
  t_ilm_uint sourceX;           // 4
  t_ilm_uint sourceY;           // 8
  t_ilm_uint sourceWidth;       // 12
  t_ilm_uint sourceHeight;      // 16
  t_ilm_uint origSourceWidth;   // 20
  t_ilm_uint origSourceHeight;  // 24
  t_ilm_bool visibility;        // 28
  // Signed, unlike the source members, so a rectangle can start left of or above the screen's
  // origin.
  t_ilm_int destX;              // 32
  t_ilm_int destY;              // 36
  t_ilm_int destWidth;          // 40
  t_ilm_int destHeight;         // 44
  t_ilm_uint frameCounter;      // 48
  t_ilm_uint creatorPid;        // 52
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Fourteen members of 4 bytes each give 56 without padding; adding, removing or widening one stops
// a C++ build here.
static_assert(sizeof(ilmSurfaceProperties) == 56, "ILM surface properties layout");
static_assert(__builtin_offsetof(ilmSurfaceProperties, destX) == 32, "destination at byte 32");
static_assert(__builtin_offsetof(ilmSurfaceProperties, destHeight) == 44, "destination members consecutive");
#endif

#endif  // ILM_TYPES_H
