#ifndef DAX_IMAGE_H
#define DAX_IMAGE_H

// Still images handed along with audio (artwork): the engine recognises a
// JPEG or PNG file by its first bytes and reads its width and height from
// its header into a media type, without decoding it. The bytes are read
// through a DaxFileMemory over bytes the caller lends.

#include <stddef.h>
#include <string.h>

#include "DaxAudioCodec.h"
#include "DaxFileMemory.h"

/// Media type words of an image (VelmoraMediaType::major_type, subtype).
#define DAX_MAJOR_TYPE_IMAGE 3u
#define DAX_IMAGE_SUBTYPE_JPEG 0x4A504547u  // "JPEG"
#define DAX_IMAGE_SUBTYPE_PNG 0x504E4720u   // "PNG "

/// Whether the bytes begin as a JPEG file does (FF D8 FF).
DAX_API bool DaxDetectJPG(const uint8_t* data, size_t size);
/// Whether the bytes begin with the PNG signature.
DAX_API bool DaxDetectPNG(const uint8_t* data, size_t size);
/// Reads a JPEG file's markers from its start up to its frame header and
/// fills type: major type image, subtype JPEG, width, height and the
/// components in channels. 38 for a file that is no JPEG, whose markers
/// are cut short or malformed, that reaches its scan or its end without a
/// frame header, or whose frame has no width or height; 11 for a missing
/// argument. type is left as it was on failure.
DAX_API VelmoraError DaxAnalyseJPEG(DaxFileMemory* file, VelmoraMediaType* type);
/// Reads a PNG file's signature and its first chunk, which must be IHDR,
/// and fills type: major type image, subtype PNG, width, height, bit depth
/// in bits_per_sample. 38 for no PNG, a first chunk other than a whole
/// IHDR, or a width or height of 0 or above 2^31 - 1; 11 for a missing
/// argument. type is left as it was on failure.
DAX_API VelmoraError DaxAnalysePNG(DaxFileMemory* file, VelmoraMediaType* type);

#endif  // DAX_IMAGE_H
