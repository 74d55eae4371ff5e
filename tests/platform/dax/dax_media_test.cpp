// A media object's serialised form: written and loaded back to the same
// format, little-endian whatever the host; a form of another size or word
// count is refused and changes nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaxImage.h"
#include "DaxMedia.h"

namespace {

TEST(DaxMediaTest, TheSerialisedFormLoadsBackTheSame) {
  DaxMedia audio;
  VelmoraMediaType* type = audio.GetMediaType();
  type->major_type = 2;
  type->subtype = 0x1023;
  type->sample_rate = 44100;
  type->channels = 2;
  type->bits_per_sample = 16;
  type->block_align = 4;
  type->bytes_per_second = 176400;
  // Four different bytes, so a wrong byte order can't go unnoticed.
  type->width = 0x01020304;
  std::vector<uint8_t> bytes(DaxMedia::kSerialisedSize);
  ASSERT_EQ(audio.Serialise(bytes.data(), bytes.size()), DAX_OK);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{16, 0, 0, 0, 2, 0, 0, 0}))
      << "the word count, then the major type, little-endian";
  // The count takes the first 4 bytes, and 14 words of 4 bytes precede the width, which puts it at
  // offset 60.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4 + 4 * 14, bytes.begin() + 4 + 4 * 15),
            (std::vector<uint8_t>{4, 3, 2, 1}));
  DaxMedia loaded;
  ASSERT_EQ(loaded.Load(bytes.data(), bytes.size()), DAX_OK);
  EXPECT_EQ(memcmp(loaded.GetMediaType(), audio.GetMediaType(), sizeof(VelmoraMediaType)), 0);

  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"one byte short", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"one byte more", [&] { std::vector<uint8_t> b = bytes; b.push_back(0); return b; }()},
      {"another word count", [&] { std::vector<uint8_t> b = bytes; b[0] = 15; return b; }()},
      {"nothing", {}},
  };
  for (const Row& row : rows) {
    DaxMedia kept;
    // Differs from the 44100 held in the bytes, so a refused load that had already stored
    // something would show.
    kept.GetMediaType()->sample_rate = 8000;
    // The data pointer of an empty vector may be null, and null is answered with
    // DAXERR_INVALID_ARG. Passing another valid pointer with size 0 makes the row test the size
    // alone.
    EXPECT_EQ(kept.Load(row.bytes.data() ? row.bytes.data() : bytes.data(), row.bytes.size()), DAXERR_CORRUPT)
        << row.what;
    EXPECT_EQ(kept.GetMediaType()->sample_rate, 8000u) << row.what << ": unchanged";
  }
  EXPECT_EQ(loaded.Load(nullptr, bytes.size()), DAXERR_INVALID_ARG);
  EXPECT_EQ(audio.Serialise(nullptr, bytes.size()), DAXERR_INVALID_ARG);
  // A wrong size is the caller's mistake when writing, but corrupt data when loading, hence the
  // two different codes.
  EXPECT_EQ(audio.Serialise(bytes.data(), bytes.size() - 1), DAXERR_INVALID_ARG);
}

}  // namespace
