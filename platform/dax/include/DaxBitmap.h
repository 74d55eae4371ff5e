#ifndef DAX_BITMAP_H
#define DAX_BITMAP_H

#include <stddef.h>
#include <stdint.h>

#include "DaxArray.h"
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

/// An in-memory file: what is written is kept in a byte array (Data,
/// GetSize) and read back. It lives on its owner's stack or in a member:
/// AddRef and Release count but never delete.
class DAX_API DaxFileMemory final : public IDaxVfsFile {
 public:
  DaxFileMemory();
  ~DaxFileMemory() override;
  const uint8_t* Data() const { return m_bytes.data(); }
  /// The bytes, moved into out (the file is empty afterwards).
  void Take(DaxArray<uint8_t>* out);

  int32_t AddRef() override;
  int32_t Release() override;
  VelmoraError QueryInterface(void** out, const char* iid) override;
  const char* GetURL() override { return ""; }
  const char* GetContentType() override { return nullptr; }
  uint32_t GetCaps() override { return 1; }
  uint32_t GetType() override { return 1; }
  VelmoraError GetStats(VelmoraVfsStats* stats) override;
  VelmoraError OpenParent(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError Close() override { return DAX_OK; }
  VelmoraError WakeDevice() override { return DAX_OK; }
  VelmoraError Cancel() override { return DAX_OK; }
  VelmoraError Enable() override { return DAX_OK; }
  VelmoraError GetSource(void**, const char*) override { return DAXERR_NOT_MINE; }
  VelmoraError GetCacheHints(VelmoraFileCacheHints*) override { return DAXERR_NOT_IMPLEMENTED; }
  uint64_t GetSize() override { return m_bytes.length(); }
  int64_t GetDuration() override { return -1; }
  VelmoraError Read(void* buffer, uint64_t offset, size_t size, size_t* read) override;
  VelmoraError Write(const void* data, uint64_t offset, size_t size, size_t* written) override;
  VelmoraError SetSize(uint64_t size) override;
  VelmoraError Flush() override { return DAX_OK; }
  VelmoraError Reconnect(const char*) override { return DAXERR_NOT_IMPLEMENTED; }

 private:
  DaxArray<uint8_t> m_bytes;
  int32_t m_references;
};

#endif  // DAX_BITMAP_H
