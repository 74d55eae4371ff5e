#ifndef DAX_IAP1_ARTWORK_H
#define DAX_IAP1_ARTWORK_H

#include <stdint.h>

#include "DaxArray.h"
#include "DaxTypes.h"

/// Converts the artwork an iAP1 device sent (pixel format, width, height,
/// 8 bytes not read, row size, then the RGB 565 rows; numbers big-endian)
/// into a PNG image, which replaces the bytes. 0; 38 for data that are no
/// such image (16 bytes or fewer; an empty width or height, a row shorter
/// than its pixels, or length - 17 other than height x row size; a pixel
/// format other than 2, little-endian, or 3, big-endian); 12 for a bitmap
/// or PNG that cannot be made. On failure the bytes are left as they came.
/// object names the caller in the log lines.
VelmoraError IAP1EncodeArtwork(const void* object, DaxArray<uint8_t>* bytes);

#endif  // DAX_IAP1_ARTWORK_H
