// The iAP1 device's artwork as PNG: RGB 565 rows from the device into the
// image library's bitmap, saved into memory.
#include "DaxIAP1Artwork.h"

#include "DaxBitmap.h"
#include "DaxLogEx.h"

namespace {

const DaxLogEx::Description kIAP1ArtworkLogDescription = {"Velmora/iAP/iAP1/device", "DaxIAP1Device", 0};
const DaxLogEx::Logger s_iap1_artwork_log(kIAP1ArtworkLogDescription);

constexpr uint32_t kIAP1ArtworkHeader = 17;

uint32_t IAP1ArtworkBE(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

VelmoraError IAP1EncodeArtwork(const void* object, DaxArray<uint8_t>* bytes) {
  if (!bytes) return DAXERR_INVALID_ARG;
  uint32_t length = bytes->length();
  if (length <= kIAP1ArtworkHeader - 1) {
    DAXLOG(s_iap1_artwork_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->EncodeArtwork: invalid header length %u", object,
           length);
    return DAXERR_CORRUPT;
  }
  const uint8_t* p = bytes->data();
  uint32_t format = p[0];
  uint32_t width = IAP1ArtworkBE(p + 1, 2);
  uint32_t height = IAP1ArtworkBE(p + 3, 2);
  uint32_t row_size = IAP1ArtworkBE(p + 13, 4);
  // Every row must hold its pixels and the rows must be exactly what
  // follows the header, in 64 bits: a short row or a wrapped product would
  // make the conversion read past the data.
  if (width == 0 || height == 0 || static_cast<uint64_t>(row_size) < 2ull * width ||
      static_cast<uint64_t>(length) - kIAP1ArtworkHeader != static_cast<uint64_t>(height) * row_size) {
    DAXLOG(s_iap1_artwork_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->EncodeArtwork: payload/header mismatch", object);
    return DAXERR_CORRUPT;
  }
  if (format != 2 && format != 3) {
    DAXLOG(s_iap1_artwork_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->EncodeArtwork: unsupported pixel format", object);
    return DAXERR_CORRUPT;
  }
  DaxBitmap bitmap;
  uint32_t stride = 0;
  uint8_t* out = bitmap.Create(width, height, false, true, &stride);
  if (!out) {
    DAXLOG(s_iap1_artwork_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->EncodeArtwork: out of resources", object);
    return DAXERR_OUT_OF_MEMORY;
  }
  const uint8_t* row = p + kIAP1ArtworkHeader;
  for (uint32_t y = 0; y < height; ++y, row += row_size, out += stride) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* s = row + 2 * x;
      uint32_t v = format == 2 ? (s[0] | (s[1] << 8)) : ((s[0] << 8) | s[1]);
      uint8_t* d = out + 4 * x;
      d[0] = static_cast<uint8_t>((v & 0x1F) * 255 / 31);
      d[1] = static_cast<uint8_t>(((v >> 5) & 0x3F) * 255 / 63);
      d[2] = static_cast<uint8_t>((v >> 11) * 255 / 31);
      d[3] = 255;
    }
  }
  DaxFileMemory file;
  if (bitmap.Save(&file, VELMORA_MEDIASUBTYPE_PNG, 75) != DAX_OK) {
    DAXLOG(s_iap1_artwork_log, DaxLogEx::LEVEL_WARNING, "[0x%p]->EncodeArtwork: error saving PNG to memory", object);
    return DAXERR_OUT_OF_MEMORY;
  }
  file.Take(bytes);
  return DAX_OK;
}
