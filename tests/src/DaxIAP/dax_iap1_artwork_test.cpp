// The iAP1 device's artwork encoder: RGB 565 rows in both byte orders to
// PNG (decoded back with libpng), rows padded beyond their pixels, and
// the headers that do not describe their rows, among them those whose
// rows are shorter than their pixels or whose size wraps in 32 bits.

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "DaxIAP1Artwork.h"
#include "DaxIAP1Device.h"
#include "log_capture.h"

namespace {

using ArtworkBytes = std::vector<uint8_t>;

ArtworkBytes ArtworkHeader(uint8_t format, uint16_t width, uint16_t height, uint32_t row_size) {
  ArtworkBytes b = {format, static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                    static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
  b.resize(13, 0xAA);  // the eight bytes not read
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(row_size >> shift));
  return b;
}

/// The PNG decoded as blue, green, red, alpha rows (empty when it is none).
ArtworkBytes DecodedBgra(const DaxArray<uint8_t>& png, uint32_t* width, uint32_t* height) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.length())) return {};
  image.format = PNG_FORMAT_BGRA;
  ArtworkBytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

VelmoraError Encode(const ArtworkBytes& in, DaxArray<uint8_t>* out) {
  out->resize(0);
  out->append(in.data(), static_cast<uint32_t>(in.size()));
  return IAP1EncodeArtwork(nullptr, out);
}

TEST(DaxIAP1ArtworkTest, BothByteOrdersBecomePngPixels) {
  // Format 2 reads 0x001F (blue) and 0x07E0 (green); format 3 reads the
  // same bytes as 0x1F00 and 0xE007.
  struct Row {
    uint8_t format;
    std::vector<uint8_t> first, second;  // blue, green, red, alpha
  } rows[] = {
      {2, {255, 0, 0, 255}, {0, 255, 0, 255}},
      {3, {0, 56 * 255 / 63, 3 * 255 / 31, 255}, {7 * 255 / 31, 0, 28 * 255 / 31, 255}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("format " + std::to_string(r.format));
    ArtworkBytes in = ArtworkHeader(r.format, 2, 1, 4);
    in.insert(in.end(), {0x1F, 0x00, 0xE0, 0x07});
    DaxArray<uint8_t> out;
    ASSERT_EQ(Encode(in, &out), DAX_OK);
    ASSERT_GE(out.length(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 1, 3), "PNG");
    uint32_t width = 0, height = 0;
    ArtworkBytes pixels = DecodedBgra(out, &width, &height);
    ASSERT_EQ(pixels.size(), 8u);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 1u);
    EXPECT_EQ(ArtworkBytes(pixels.begin(), pixels.begin() + 4), r.first);
    EXPECT_EQ(ArtworkBytes(pixels.begin() + 4, pixels.end()), r.second);
  }
}

TEST(DaxIAP1ArtworkTest, PaddedRowsStartAtTheirRowSize) {
  // Two rows of two pixels, each row 6 bytes long: the padding is skipped.
  ArtworkBytes in = ArtworkHeader(3, 2, 2, 6);
  in.insert(in.end(), {0xF8, 0x00, 0x07, 0xE0, 0xEE, 0xEE, 0x00, 0x1F, 0xFF, 0xFF, 0xEE, 0xEE});
  DaxArray<uint8_t> out;
  ASSERT_EQ(Encode(in, &out), DAX_OK);
  uint32_t width = 0, height = 0;
  ArtworkBytes pixels = DecodedBgra(out, &width, &height);
  ASSERT_EQ(pixels.size(), 16u);
  EXPECT_EQ(pixels, (ArtworkBytes{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(DaxIAP1ArtworkTest, HeadersThatDoNotDescribeTheirRowsAreRefused) {
  struct Row {
    const char* what;
    ArtworkBytes bytes;
    VelmoraError result;
    const char* line;
  };
  ArtworkBytes ten_rows = ArtworkHeader(2, 50, 10, 100);
  ten_rows.resize(1016);
  ArtworkBytes format_1 = ArtworkHeader(1, 2, 1, 4);
  format_1.resize(21);
  ArtworkBytes short_row = ArtworkHeader(2, 100, 1, 199);
  short_row.resize(17 + 199);
  ArtworkBytes no_width = ArtworkHeader(2, 0, 1, 4);
  no_width.resize(21);
  Row rows[] = {
      {"16 bytes", ArtworkBytes(16, 2), 38, "invalid header length 16"},
      {"height 10, row size 100, 1016 bytes", ten_rows, 38, "payload/header mismatch"},
      {"pixel format 1", format_1, 38, "unsupported pixel format"},
      {"width 100, height 1, row size 0, 17 bytes", ArtworkHeader(2, 100, 1, 0), 38, "payload/header mismatch"},
      {"height 2, row size 0x80000000 (wraps to 0 in 32 bits)", ArtworkHeader(2, 100, 2, 0x80000000u), 38,
       "payload/header mismatch"},
      {"width 100, row size 199", short_row, 38, "payload/header mismatch"},
      {"width 0", no_width, 38, "payload/header mismatch"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    dax_iap_test::LogCapture log;
    DaxArray<uint8_t> out;
    EXPECT_EQ(Encode(r.bytes, &out), r.result);
    EXPECT_EQ(log.Count(r.line), 1u);
    EXPECT_EQ(out.length(), r.bytes.size()) << "the bytes stay as they were";
  }
}

/// What the stored-artwork callback received.
struct ArtworkDelivered {
  int calls = 0;
  ArtworkBytes last;
  static void Deliver(void* context, DaxArray<uint8_t>* image) {
    ArtworkDelivered* self = static_cast<ArtworkDelivered*>(context);
    ++self->calls;
    self->last.assign(image->data(), image->data() + image->length());
  }
};

ArtworkBytes ArtworkOf(const DaxArray<uint8_t>& a) { return ArtworkBytes(a.data(), a.data() + a.length()); }

TEST(DaxIAP1ArtworkCacheTest, OneImageByItsTracksUid) {
  DaxIAP1Device::ArtworkCache cache;
  ASSERT_EQ(cache.Create(), DAX_OK);
  ArtworkBytes raw = ArtworkHeader(2, 2, 1, 4);
  raw.insert(raw.end(), {0x1F, 0x00, 0xE0, 0x07});
  DaxArray<uint8_t> bytes;
  bytes.append(raw.data(), static_cast<uint32_t>(raw.size()));
  ArtworkDelivered delivered;
  DaxIAP1Device::StoredArtwork callback = {&ArtworkDelivered::Deliver, &delivered};
  ASSERT_EQ(cache.Store(7, &bytes, &callback), DAX_OK);
  ArtworkBytes png = ArtworkOf(bytes);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG") << "encoded in place";
  EXPECT_EQ(delivered.calls, 1);
  EXPECT_EQ(delivered.last, png);
  DaxArray<uint8_t> out;
  out.append(png.data(), 3);  // replaced, not appended to
  EXPECT_EQ(cache.Get(7, &out), DAX_OK);
  EXPECT_EQ(ArtworkOf(out), png);
  EXPECT_EQ(cache.Get(8, &out), DAXERR_NOT_FOUND);
  EXPECT_EQ(cache.Get(0, &out), DAXERR_NOT_FOUND);
  // Artwork that cannot be encoded, or none: the cached image stays.
  ArtworkBytes bad = ArtworkHeader(2, 100, 1, 0);
  DaxArray<uint8_t> bad_bytes;
  bad_bytes.append(bad.data(), static_cast<uint32_t>(bad.size()));
  EXPECT_EQ(cache.Store(9, &bad_bytes, &callback), DAXERR_CORRUPT);
  DaxArray<uint8_t> empty;
  EXPECT_EQ(cache.Store(9, &empty, nullptr), DAXERR_INVALID_ARG);
  EXPECT_EQ(delivered.calls, 1);
  EXPECT_EQ(cache.Get(9, &out), DAXERR_NOT_FOUND);
  EXPECT_EQ(cache.Get(7, &out), DAX_OK);
  // A second track's image replaces the first: one image per device.
  bytes.resize(0);
  bytes.append(raw.data(), static_cast<uint32_t>(raw.size()));
  ASSERT_EQ(cache.Store(11, &bytes, nullptr), DAX_OK);
  EXPECT_EQ(cache.Get(7, &out), DAXERR_NOT_FOUND);
  EXPECT_EQ(cache.Get(11, &out), DAX_OK);
  cache.Clear();
  EXPECT_EQ(cache.Get(11, &out), DAXERR_NOT_FOUND);
  cache.Delete();
  EXPECT_EQ(cache.Get(11, &out), DAXERR_NOT_FOUND);
}

}  // namespace
