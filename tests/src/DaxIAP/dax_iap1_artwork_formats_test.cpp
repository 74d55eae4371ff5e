// The iAP1 device's artwork formats over a scripted device: only the RGB 565
// formats are kept, in the device's order, and the format a track's
// artwork is fetched in is the largest the track has images in (or the
// device's largest), the first of equals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxIAP1Device.h"
#include "iap1_command_rig.h"

// Named, not anonymous: the test programs compile their sources in unity
// batches, where file-local helpers of the same name would meet.
namespace iap1_artwork_formats_test_local {

using namespace dax_iap_test;  // NOLINT: test-only, one source per program

class DaxIAP1ArtworkFormatsTest : public IAP1CommandRig {
 protected:
  void SetUp() override {
    IAP1CommandRig::SetUp();
    ASSERT_EQ(cache.Create(), DAX_OK);
    ASSERT_EQ(artwork.Create(&cache, DaxIAP1Device::StoredArtwork{nullptr, nullptr}), DAX_OK);
  }

  struct Format {
    uint16_t id;
    uint8_t pixel_format;
    uint16_t width, height;
  };
  /// The device's ReturnArtworkFormats for formats.
  static IAP1Answer FormatsAnswer(const std::vector<Format>& formats) {
    Bytes payload;
    for (const Format& f : formats) {
      payload.insert(payload.end(), {static_cast<uint8_t>(f.id >> 8), static_cast<uint8_t>(f.id), f.pixel_format,
                                     static_cast<uint8_t>(f.width >> 8), static_cast<uint8_t>(f.width),
                                     static_cast<uint8_t>(f.height >> 8), static_cast<uint8_t>(f.height)});
    }
    return {0x04, 0x000F, payload};
  }

  /// The chosen format of a track with the given own formats.
  int32_t Choose(const std::vector<IAP1TrackArtworkFormat>& own) {
    IAP1TrackInfo track;
    for (const IAP1TrackArtworkFormat& f : own) EXPECT_EQ(track.artwork_formats.append(f), DAX_OK);
    return artwork.ChooseFormat(track);
  }

  DaxIAP1Device::ArtworkCache cache;
  DaxIAP1Device::ArtworkTransfer artwork;
};

TEST_F(DaxIAP1ArtworkFormatsTest, OnlyRgb565FormatsAreKeptInTheDevicesOrder) {
  ASSERT_EQ(Start(), DAX_OK);
  EXPECT_EQ(Choose({}), -1) << "no formats before they were read";
  // Pixel formats 1 and 4 cannot be encoded, however large they are.
  Script(0x04, 0x000E,
         {FormatsAnswer({{1, 1, 640, 640}, {2, 2, 100, 100}, {3, 4, 600, 600}, {4, 3, 200, 50}, {5, 2, 10, 10}})});
  ASSERT_EQ(artwork.RefreshFormats(engine.get()), DAX_OK);
  EXPECT_EQ(PayloadsOf(0x04, 0x000E).size(), 1u);
  EXPECT_EQ(artwork.FormatCount(), 3u);
  struct Row {
    const char* what;
    std::vector<IAP1TrackArtworkFormat> own;
    int32_t chosen;
  } rows[] = {
      {"no list of its own: the device's largest, the first of equal areas", {}, 2},
      {"only the second of two equal areas", {{4, 1}}, 4},
      {"a format without images is passed over", {{2, 0}, {4, 1}}, 4},
      {"the largest of the track's own", {{5, 1}, {2, 3}}, 2},
      {"equal areas: the track's first", {{5, 1}, {4, 2}, {2, 1}}, 4},
      {"a format the device lists but cannot be encoded", {{1, 2}}, -1},
      {"a format the device does not list", {{9, 2}}, -1},
      {"only formats without images", {{2, 0}, {5, 0}}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Choose(r.own), r.chosen);
  }

  // Every format of pixel formats other than 2 and 3: none is left.
  Script(0x04, 0x000E, {FormatsAnswer({{1, 1, 64, 64}, {6, 0, 32, 32}})});
  ASSERT_EQ(artwork.RefreshFormats(engine.get()), DAX_OK);
  EXPECT_EQ(artwork.FormatCount(), 0u);
  EXPECT_EQ(Choose({}), -1);
  EXPECT_EQ(Choose({{1, 1}}), -1);

  // A refusal is returned and leaves no formats; the largest sizes a device
  // can name still compare by area.
  Script(0x04, 0x000E, {FormatsAnswer({{7, 3, 0xFFFF, 0xFFFF}, {8, 2, 0xFFFF, 0xFFFE}})});
  ASSERT_EQ(artwork.RefreshFormats(engine.get()), DAX_OK);
  EXPECT_EQ(Choose({}), 7);
  EXPECT_EQ(Choose({{8, 1}, {7, 1}}), 7);
  Script(0x04, 0x000E, {IAP1Ack(0x04, 0x000E, 2)});
  EXPECT_NE(artwork.RefreshFormats(engine.get()), DAX_OK);
  EXPECT_EQ(artwork.FormatCount(), 0u);
  EXPECT_EQ(Choose({}), -1);
}

TEST_F(DaxIAP1ArtworkFormatsTest, StoppingForgetsTheFormats) {
  ASSERT_EQ(Start(), DAX_OK);
  Script(0x04, 0x000E, {FormatsAnswer({{3, 2, 50, 50}})});
  ASSERT_EQ(artwork.RefreshFormats(engine.get()), DAX_OK);
  EXPECT_EQ(Choose({}), 3);
  artwork.Stop();
  EXPECT_EQ(Choose({}), -1);
  artwork.Delete();
  EXPECT_EQ(Choose({}), -1) << "after Delete the transfer has no mutex and no formats";
}

}  // namespace iap1_artwork_formats_test_local
