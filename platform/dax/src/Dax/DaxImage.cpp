#include "DaxImage.h"

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Exactly count bytes from the file, or false.
bool ReadExactly(DaxFileMemory* file, void* out, size_t count) {
  size_t got = 0;
  return file->Read(out, count, &got) == DAX_OK && got == count;
}

uint32_t BigEndian16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Start-of-frame markers carry the frame header; C4 (Huffman tables), C8
// (reserved) and CC (arithmetic conditioning) share the range but do not.
bool IsFrameMarker(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers without a length: TEM and the restart markers.
bool IsStandaloneMarker(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

void FillImageType(VelmoraMediaType* type, uint32_t subtype, uint32_t width, uint32_t height, uint32_t channels,
                   uint32_t bits) {
  MediaTypeInit(type);
  type->major_type = DAX_MAJOR_TYPE_IMAGE;
  type->subtype = subtype;
  type->width = width;
  type->height = height;
  type->channels = channels;
  type->bits_per_sample = bits;
}

}  // namespace

bool DaxDetectJPG(const uint8_t* data, size_t size) {
  return data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool DaxDetectPNG(const uint8_t* data, size_t size) {
  return data && size >= sizeof(kPngSignature) && memcmp(data, kPngSignature, sizeof(kPngSignature)) == 0;
}

VelmoraError DaxAnalyseJPEG(DaxFileMemory* file, VelmoraMediaType* type) {
  if (!file || !type) return DAXERR_INVALID_ARG;
  uint8_t bytes[8];
  if (!ReadExactly(file, bytes, 2) || bytes[0] != 0xFF || bytes[1] != 0xD8) return DAXERR_CORRUPT;
  for (;;) {
    uint8_t marker = 0;
    if (!ReadExactly(file, &marker, 1) || marker != 0xFF) return DAXERR_CORRUPT;
    // Any number of fill bytes may precede a marker.
    while (marker == 0xFF) {
      if (!ReadExactly(file, &marker, 1)) return DAXERR_CORRUPT;
    }
    if (marker == 0x00 || marker == 0xD8) return DAXERR_CORRUPT;  // no marker, or a second start of image
    if (IsStandaloneMarker(marker)) continue;
    // The scan or the end of the image before any frame header: no size.
    if (marker == 0xDA || marker == 0xD9) return DAXERR_CORRUPT;
    if (!ReadExactly(file, bytes, 2)) return DAXERR_CORRUPT;
    uint32_t length = BigEndian16(bytes);
    if (length < 2) return DAXERR_CORRUPT;
    if (IsFrameMarker(marker)) {
      // Precision, height, width, component count.
      if (length < 8 || !ReadExactly(file, bytes, 6)) return DAXERR_CORRUPT;
      uint32_t height = BigEndian16(bytes + 1);
      uint32_t width = BigEndian16(bytes + 3);
      if (width == 0 || height == 0 || bytes[5] == 0) return DAXERR_CORRUPT;
      FillImageType(type, DAX_IMAGE_SUBTYPE_JPEG, width, height, bytes[5], bytes[0]);
      return DAX_OK;
    }
    if (file->Skip(length - 2) != DAX_OK) return DAXERR_CORRUPT;
  }
}

VelmoraError DaxAnalysePNG(DaxFileMemory* file, VelmoraMediaType* type) {
  if (!file || !type) return DAXERR_INVALID_ARG;
  // The signature, then the first chunk's length and type and IHDR's 13
  // bytes (width, height, bit depth, colour type, three methods).
  uint8_t head[8 + 8 + 13];
  if (!ReadExactly(file, head, sizeof(head)) || !DaxDetectPNG(head, sizeof(head))) return DAXERR_CORRUPT;
  if (BigEndian32(head + 8) != 13 || memcmp(head + 12, "IHDR", 4) != 0) return DAXERR_CORRUPT;
  uint32_t width = BigEndian32(head + 16);
  uint32_t height = BigEndian32(head + 20);
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return DAXERR_CORRUPT;
  uint32_t channels = 0;
  switch (head[25]) {
    case 0: channels = 1; break;  // greyscale
    case 2: channels = 3; break;  // RGB
    case 3: channels = 1; break;  // palette indexes
    case 4: channels = 2; break;  // greyscale with alpha
    case 6: channels = 4; break;  // RGB with alpha
    default: return DAXERR_CORRUPT;
  }
  uint32_t depth = head[24];
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return DAXERR_CORRUPT;
  FillImageType(type, DAX_IMAGE_SUBTYPE_PNG, width, height, channels, depth);
  return DAX_OK;
}
