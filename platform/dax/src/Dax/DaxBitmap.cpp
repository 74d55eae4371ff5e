// The image library's bitmap; PNG is written by Debian's libpng.
#include "DaxBitmap.h"

#include <png.h>
#include <stdlib.h>

DaxBitmap::DaxBitmap() : m_pixels(nullptr), m_width(0), m_height(0), m_stride(0), m_bottom_up(false) {}

DaxBitmap::~DaxBitmap() { free(m_pixels); }

// Returns zeroed pixels that the bitmap still owns, valid until the next Create or the destructor.
// The old pixels go first, so a refused call leaves an empty bitmap that Save rejects.
uint8_t* DaxBitmap::Create(uint32_t width, uint32_t height, bool bottom_up, bool alpha, uint32_t* stride) {
  free(m_pixels);
  m_pixels = nullptr;
  m_width = m_height = m_stride = 0;
  // Rows of 4-byte pixels; a bitmap whose rows or size do not fit 32 bits
  // is refused rather than wrapped.
  uint64_t row = static_cast<uint64_t>(width) * 4;
  // 32768 by 16384 gives rows of 131072 bytes and 0x80000000 in all, one byte too many. Both
  // factors fit 32 bits, so the 64-bit product cannot wrap.
  if (!alpha || width == 0 || height == 0 || row > 0xFFFFFFFFull || row * height > 0x7FFFFFFFull) return nullptr;
  m_pixels = static_cast<uint8_t*>(calloc(static_cast<size_t>(row * height), 1));
  if (!m_pixels) return nullptr;
  m_width = width;
  m_height = height;
  m_stride = static_cast<uint32_t>(row);
  m_bottom_up = bottom_up;
  if (stride) *stride = m_stride;
  return m_pixels;
}

namespace {

struct DaxBitmapPngSink {
  IDaxVfsFile* file;
  uint64_t offset;
  bool failed;
};

// png_error does not return: it jumps back to the setjmp in Save, so offset only moves past data
// fully written.
void DaxBitmapPngWrite(png_structp png, png_bytep data, png_size_t length) {
  DaxBitmapPngSink* sink = static_cast<DaxBitmapPngSink*>(png_get_io_ptr(png));
  size_t written = 0;
  if (sink->failed || sink->file->Write(data, sink->offset, length, &written) != DAX_OK || written != length) {
    sink->failed = true;
    png_error(png, "write failed");
  }
  sink->offset += length;
}

// Empty rather than null: without a flush function libpng uses its own, which takes the io pointer
// for a FILE.
void DaxBitmapPngFlush(png_structp) {}

}  // namespace

// Replaces the content of the file from offset 0. An error part way leaves the file truncated or
// partly written.
VelmoraError DaxBitmap::Save(IDaxVfsFile* file, uint32_t subtype, uint32_t quality) {
  if (!file || !m_pixels) return DAXERR_INVALID_ARG;
  if (subtype != VELMORA_MEDIASUBTYPE_PNG) return DAXERR_NOT_IMPLEMENTED;
  if (file->SetSize(0) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return DAXERR_OUT_OF_MEMORY;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return DAXERR_OUT_OF_MEMORY;
  }
  DaxBitmapPngSink sink = {file, 0, false};
  // libpng reports its errors by a long jump back here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return DAXERR_OUT_OF_MEMORY;
  }
  png_set_write_fn(png, &sink, DaxBitmapPngWrite, DaxBitmapPngFlush);
  png_set_IHDR(png, info, m_width, m_height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Quality 0 to 100 as zlib's effort 1 to 9.
  png_set_compression_level(png, 1 + static_cast<int>((quality > 100 ? 100 : quality) * 8 / 100));
  png_write_info(png, info);
  // The pixels are held blue first, while PNG stores red first.
  png_set_bgr(png);
  for (uint32_t y = 0; y < m_height; ++y) {
    // PNG wants the top row first; in a bottom-up bitmap of height 3 that is row 2 in memory.
    uint32_t source = m_bottom_up ? m_height - 1 - y : y;
    png_write_row(png, m_pixels + static_cast<size_t>(source) * m_stride);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return DAX_OK;
}

