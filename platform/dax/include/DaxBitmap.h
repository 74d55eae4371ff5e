#ifndef DAX_BITMAP_H
#define DAX_BITMAP_H

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
#include "DaxFileMemory.h"
#include "DaxInterfaces.h"

/// Media subtypes of the image library's Save.
enum VELMORA_MEDIASUBTYPE : uint32_t {
  VELMORA_MEDIASUBTYPE_PNG = 0x2805,
};

/// The image library's bitmap: width × height pixels of 4 bytes (blue,
/// green, red, alpha), rows stride bytes apart.
class DAX_API DaxBitmap {
 public:
  DaxBitmap();
  ~DaxBitmap();
  DaxBitmap(const DaxBitmap&) = delete;
  DaxBitmap& operator=(const DaxBitmap&) = delete;

  /// Makes the pixel buffer (zeroed; rows top-down unless bottom_up) and
  /// returns it with its row stride, or null (a size of 0, or no memory).
  /// Only 4-byte pixels with alpha are kept: alpha must be true.
  uint8_t* Create(uint32_t width, uint32_t height, bool bottom_up, bool alpha, uint32_t* stride = nullptr);
  uint8_t* Pixels() const { return m_pixels; }
  uint32_t Stride() const { return m_stride; }
  uint32_t Width() const { return m_width; }
  uint32_t Height() const { return m_height; }
  /// Writes the bitmap as an image of subtype (VELMORA_MEDIASUBTYPE_PNG) into
  /// file from offset 0; quality (0 to 100) steers the compression effort.
  /// 0; 11 without a bitmap or file, 16 for another subtype, 12 when the
  /// encoder or the file fails.
  VelmoraError Save(IDaxVfsFile* file, uint32_t subtype, uint32_t quality);

 private:
  uint8_t* m_pixels;
  uint32_t m_width;
  uint32_t m_height;
  uint32_t m_stride;
  bool m_bottom_up;
};

#endif  // DAX_BITMAP_H
