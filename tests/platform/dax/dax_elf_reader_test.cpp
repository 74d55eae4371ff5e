// The plug-in host reads the factory names from the plug-in file: outside
// input, checked against the file's size at every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ElfFactoryReader.h"

namespace {

std::vector<unsigned char> ReadImage() {
  std::ifstream in(DAX_TEST_PLUGIN_PATH, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ElfFactoryReaderTest, ListsTheFactoriesOfARealPlugin) {
  std::vector<std::string> names;
  ASSERT_EQ(dax_engine::ReadExportedFunctions(DAX_TEST_PLUGIN_PATH, "DaxCreate", &names), DAX_OK);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DaxCreateVfsTest", "DaxCreateVfsTestDevice", "DaxCreateVfsTestFolder"}));
  ASSERT_EQ(dax_engine::ReadExportedFunctions(DAX_TEST_PLUGIN_PATH, "", &names), DAX_OK);
  EXPECT_EQ(names.size(), 4u) << "DaxModuleInfo and the three factories";
  EXPECT_EQ(dax_engine::ReadExportedFunctions("/nonexistent", "DaxCreate", &names), DAXERR_NOT_FOUND_OBJECT);
}

TEST(ElfFactoryReaderTest, DamagedImagesAreRefused) {
  std::vector<unsigned char> image = ReadImage();
  ASSERT_GT(image.size(), 64u);
  std::vector<std::string> names;
  struct Case {
    const char* name;
    size_t size;
    void (*damage)(std::vector<unsigned char>&);
  };
  const Case kCases[] = {
      {"empty", 0, nullptr},
      {"header cut", 40, nullptr},
      {"bad magic", 0, [](std::vector<unsigned char>& i) { i[1] = 'X'; }},
      {"section table past the end", 0,
       [](std::vector<unsigned char>& i) { for (int b = 0x28; b < 0x30; ++b) i[b] = 0xFF; }},
      {"section count too big", 0, [](std::vector<unsigned char>& i) { i[0x3C] = 0xFF; i[0x3D] = 0xFF; }},
      {"image cut in the middle", 0, [](std::vector<unsigned char>& i) { i.resize(i.size() / 2); }},
  };
  for (const Case& c : kCases) {
    std::vector<unsigned char> damaged = image;
    if (c.size) damaged.resize(c.size);
    if (!c.size && !c.damage) damaged.clear();
    if (c.damage) c.damage(damaged);
    EXPECT_EQ(dax_engine::ParseExportedFunctions(damaged.data(), damaged.size(), "DaxCreate", &names),
              DAXERR_CORRUPT)
        << c.name;
  }
}

// Random byte damage never reads outside the image (the sanitizer build
// watches) and never crashes; any result is acceptable. One working copy is
// damaged and mended in place: copying the whole image each round costs
// minutes in the sanitizer build.
TEST(ElfFactoryReaderTest, RandomDamageIsHandled) {
  const std::vector<unsigned char> image = ReadImage();
  ASSERT_FALSE(image.empty());
  std::vector<unsigned char> damaged = image;
  std::mt19937 rng(5);
  std::vector<std::string> names;
  for (int round = 0; round < 2000; ++round) {
    std::vector<size_t> flipped;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      // Aim most damage at the headers and tables, where the offsets are.
      size_t limit = (rng() % 2) ? std::min<size_t>(damaged.size(), 128) : damaged.size();
      size_t at = rng() % limit;
      damaged[at] = static_cast<unsigned char>(rng());
      flipped.push_back(at);
    }
    size_t size = (rng() % 4 == 0) ? rng() % damaged.size() : damaged.size();
    // A cut image is read from a buffer of exactly its size, so that a read
    // past the cut is a read past the allocation.
    if (size < damaged.size()) {
      std::vector<unsigned char> cut(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(size));
      dax_engine::ParseExportedFunctions(cut.data(), cut.size(), "DaxCreate", &names);
    } else {
      dax_engine::ParseExportedFunctions(damaged.data(), damaged.size(), "DaxCreate", &names);
    }
    for (size_t at : flipped) damaged[at] = image[at];
  }
  SUCCEED();
}

}  // namespace
