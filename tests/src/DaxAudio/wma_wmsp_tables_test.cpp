// WMA Voice tables from the registry: a synthetic table file's Voice tables
// unpacked into the voice routines' forms, and a file without one of them
// refused naming it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wma_result.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"
#include "wma_wmsp_bits.h"
#include "wma_wmsp_setup.h"
#include "wma_wmsp_tables.h"

namespace {

// Tests wma_voice_load_tables, which unpacks a parsed table registry into the WmaVoiceTables the
// voice decoder reads. A generated table list is serialized, parsed into a registry and loaded,
// and the result is compared with the generated values. The decoding test then replaces the loaded
// codebooks, means and interpolation words with simple ones, so that the expected spectral pairs
// can be worked out from the books' offsets alone. The registry has to be released with
// wma_tables_free, which this deleter does for the unique_ptr.
struct RegistryFree {
  void operator()(WmaTableRegistry* r) const { wma_tables_free(r); }
};
using Registry = std::unique_ptr<WmaTableRegistry, RegistryFree>;

// A parse failure is recorded here but does not stop the caller, and the pointer may then still be
// null, which is why tests assert on the result before using it. The serialized bytes are freed on
// return, so the registry is used without them.
Registry Parse(const std::vector<wma_tables_synth::Table>& tables) {
  const std::vector<uint8_t> bytes = wma_tables_synth::Serialize(tables);
  WmaTableRegistry* registry = nullptr;
  EXPECT_EQ(wma_tables_parse(bytes.data(), bytes.size(), &registry, nullptr, nullptr), WMA_OK);
  return Registry(registry);
}

// The result refers into the caller's vector, which must outlive it. An unknown name records a
// failure and falls back to the first table, so the list must not be empty.
const wma_tables_synth::Table& Find(const std::vector<wma_tables_synth::Table>& tables, const char* name) {
  for (const auto& t : tables)
    if (t.name == name) return t;
  ADD_FAILURE() << "no table " << name;
  return tables.front();
}

TEST(WmaVoiceTables, UnpackedFromTheRegistry) {
  const std::vector<wma_tables_synth::Table> tables = wma_tables_synth::Generate(11);
  Registry registry = Parse(tables);
  ASSERT_NE(registry, nullptr);
  auto voice = std::make_unique<WmaVoiceTables>();
  const char* missing = nullptr;
  ASSERT_EQ(wma_voice_load_tables(registry.get(), voice.get(), &missing), WMA_OK);
  EXPECT_EQ(missing, nullptr);
  // Stage after stage within a group.
  const auto& stage1 = Find(tables, "voice_lsp10_stage1");
  // Stage 0 fills the first 2560 places: its index has 8 bits, and 256 vectors of 10 values make
  // 2560. Stage 1 has to start right behind it.
  for (size_t i = 0; i < stage1.values.size(); ++i)
    ASSERT_EQ(voice->lsp10[2560 + i], stage1.values[i]) << i;
  const auto& group2 = Find(tables, "voice_lsp16_group2_stage1");
  // The second group covers 5 values of the 16, so 640 places are 128 vectors of stage 0, with
  // stage 1 following.
  for (size_t i = 0; i < group2.values.size(); ++i)
    ASSERT_EQ(voice->lsp16Group2[640 + i], group2.values[i]) << i;
  const auto& set = Find(tables, "voice_interp16_set");
  // The set belongs in row 1 of interp16; a loader that put it in row 0 would fail here.
  for (size_t i = 0; i < set.values.size(); ++i) ASSERT_EQ(voice->interp16[1][i], set.values[i]) << i;
  const auto& offsets = Find(tables, "voice_acb_start_offsets");
  for (size_t i = 0; i < offsets.values.size(); ++i) ASSERT_EQ(voice->acbStartOffsets[i], offsets.values[i]) << i;
  const auto& noise = Find(tables, "voice_excitation_codebook");
  for (size_t i = 0; i < noise.floats.size(); ++i) ASSERT_EQ(voice->excitationCodebook[i], noise.floats[i]) << i;
  // The books point at the unpacked bytes: a whole vector decodes from them.
  EXPECT_EQ(voice->books.lsf16[1].codebook, voice->lsp16Group2);
  // This compares addresses, not contents. Because the books point into the same object, a plain
  // copy of a WmaVoiceTables would still read the original's arrays.
  EXPECT_EQ(voice->books.interp10[0], voice->interp10[0]);
  // Split MSB first this reads 00010010, 001101, 00010, 10110, which uses up the first three
  // bytes; 0x78 is left unread.
  uint8_t bits[16] = {0x12, 0x34, 0x56, 0x78};
  int32_t pos = 0;
  float lsf[10];
  // Loading again into a filled object must work, and so must passing no place for the missing
  // name.
  ASSERT_EQ(wma_voice_load_tables(registry.get(), voice.get(), nullptr), WMA_OK);
  ASSERT_EQ(wma_wmsp_decode_lsf10_frame(&voice->books, bits, &pos, lsf), WMA_OK);
  // Stage indices 18, 13, 2 and 22 (8, 6, 5 and 5 bits of 12 34 56 78).
  EXPECT_EQ(pos, 24);
  const char* names[4] = {"voice_lsp10_stage0", "voice_lsp10_stage1", "voice_lsp10_stage2", "voice_lsp10_stage3"};
  const int index[4] = {18, 13, 2, 22};
  for (int j = 0; j < 10; ++j) {
    double want = 0;
    // The stages add up: each contributes its scaled table value plus its own offset. A vector has
    // 10 values, so for j = 3 stage 0 reads value 18 * 10 + 3 = 183.
    for (int st = 0; st < 4; ++st)
      want += static_cast<double>(voice->books.lsf10.scale[st]) * Find(tables, names[st]).values[index[st] * 10 + j] +
              voice->books.lsf10.offset[st];
    EXPECT_NEAR(lsf[j], want, 1e-6) << j;
  }
}

// The reduced file still parses; the gap is noticed when the voice tables are loaded, and the
// answer names the table that was dropped.
TEST(WmaVoiceTables, MissingTableIsNamed) {
  struct Case {
    const char* drop;
  };
  const Case cases[] = {{"voice_lsp10_stage0"}, {"voice_lsp16_residual3"}, {"voice_interp10_set"},
                        {"voice_lsp_means"}, {"voice_acb_start_offsets"}};
  for (const Case& c : cases) {
    std::vector<wma_tables_synth::Table> tables = wma_tables_synth::Generate(4);
    std::vector<wma_tables_synth::Table> kept;
    for (auto& t : tables)
      if (t.name != c.drop) kept.push_back(t);
    // Proves that the name matched exactly one generated table, so a misspelt name in the list
    // above cannot pass for a dropped one.
    ASSERT_EQ(kept.size() + 1, tables.size()) << c.drop;
    Registry registry = Parse(kept);
    ASSERT_NE(registry, nullptr) << c.drop;
    auto voice = std::make_unique<WmaVoiceTables>();
    const char* missing = nullptr;
    EXPECT_EQ(wma_voice_load_tables(registry.get(), voice.get(), &missing), WMA_E_UNSUPPORTED) << c.drop;
    // Must stop the test on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(missing, nullptr) << c.drop;
    EXPECT_EQ(std::string(missing), c.drop);
  }
  auto voice = std::make_unique<WmaVoiceTables>();
  const char* missing = nullptr;
  // A null registry is answered like one that lacks a table, naming the same table as the first
  // case above.
  EXPECT_EQ(wma_voice_load_tables(nullptr, voice.get(), &missing), WMA_E_UNSUPPORTED);
  EXPECT_EQ(std::string(missing), "voice_lsp10_stage0");
}

// Tables whose codebooks are all zero, so that each group's values are the
// sums of its stages' offsets, with means spaced so that no vector needs
// stabilising; the interpolation rows all hold one word.
std::unique_ptr<WmaVoiceTables> FlatTables() {
  const std::vector<wma_tables_synth::Table> tables = wma_tables_synth::Generate(5);
  Registry registry = Parse(tables);
  auto voice = std::make_unique<WmaVoiceTables>();
  EXPECT_EQ(wma_voice_load_tables(registry.get(), voice.get(), nullptr), WMA_OK);
  // Clearing after the load works because the books point at these arrays: a stage then gives
  // scale * 0 + offset, whatever index the bits select.
  std::memset(voice->lsp10, 0, sizeof voice->lsp10);
  std::memset(voice->lsp10Residual, 0, sizeof voice->lsp10Residual);
  std::memset(voice->lsp16Group1, 0, sizeof voice->lsp16Group1);
  std::memset(voice->lsp16Group2, 0, sizeof voice->lsp16Group2);
  std::memset(voice->lsp16Group3, 0, sizeof voice->lsp16Group3);
  std::memset(voice->lsp16Residual1, 0, sizeof voice->lsp16Residual1);
  std::memset(voice->lsp16Residual2, 0, sizeof voice->lsp16Residual2);
  std::memset(voice->lsp16Residual3, 0, sizeof voice->lsp16Residual3);
  // Rows are 16 apart for both orders. Neighbouring values differ by 0.015, and rows by 0.001, so
  // reading the wrong row shows up: value 0 is 0.215 in row 0 but 0.218 in row 3.
  for (int row = 0; row < 4; ++row)
    for (int k = 0; k < 16; ++k) voice->lspMeans[16 * row + k] = 0.2f + 0.015f * (k + 1) + 0.001f * row;
  // With one word everywhere, the interpolation weight does not depend on the index read from the
  // stream.
  for (auto& table : voice->interp10)
    for (uint16_t& w : table) w = 30000;
  for (auto& table : voice->interp16)
    for (uint16_t& w : table) w = 30000;
  return voice;
}

TEST(WmaVoiceTables, SpectralPairsOfFramesAndSuperframes) {
  std::unique_ptr<WmaVoiceTables> voice = FlatTables();
  for (int order : {10, 16}) {
    WmspSetup setup = {};
    // Three descriptors for each of the values 0 to 4, two for 7.
    const uint8_t tree[8] = {0x00, 0x12, 0x52, 0x4D, 0xB9, 0x27, 0xE0, 0x00};
    // Order 16 is selected with bits 12 and 14, order 10 with bit 13 alone. The 17 descriptors of
    // 3 bits take 51 bits, so they end inside the seventh byte.
    ASSERT_EQ(wma_voice_read_options(order == 16 ? 1u << 12 | 1u << 14 : 1u << 13, 600, tree, &setup), WMA_OK);
    const WmaVoiceLsfBooks& b = voice->books;
    const float* mean = voice->lspMeans + 16 * (order == 10 ? 0 : 3);
    // Whole vector: mean + the groups' offset sums.
    double whole[16];
    for (int k = 0; k < order; ++k) {
      // Order 10 has a single group; order 16 is split into values 0 to 4, 5 to 9 and 10 to 15.
      const WmaVoiceSplitVqGroup& g = order == 10 ? b.lsf10 : b.lsf16[k < 5 ? 0 : k < 10 ? 1 : 2];
      double sum = 0;
      for (int st = 0; st < g.stages; ++st) sum += g.offset[st];
      whole[k] = mean[k] + sum;
    }
    uint8_t bits[16] = {};
    int32_t pos = 0;
    float frame[16];
    // One bit too few must be refused before anything is consumed, so the position stays at 0.
    ASSERT_EQ(wma_voice_decode_frame_lsfs(voice.get(), &setup, 8000, bits, &pos, setup.frameLspBits - 1, frame),
              WMA_E_NEED_INPUT);
    EXPECT_EQ(pos, 0);
    ASSERT_EQ(wma_voice_decode_frame_lsfs(voice.get(), &setup, 8000, bits, &pos, 128, frame), WMA_OK);
    EXPECT_EQ(pos, setup.frameLspBits);
    for (int k = 0; k < order; ++k) EXPECT_NEAR(frame[k], whole[k], 1e-6) << order << " whole " << k;
    // Residual mode after music: base 0, so the pair is (1 - w) x the
    // vector without its mean, minus the residual offsets' sums.
    const double scale = order == 10 ? 6.55445765e-05 : 4.10368593e-05;
    const double offset = order == 10 ? -1.72102475 : -0.761226654;
    // For order 10 this is 1.96634 - 1.72102 = 0.2453, for order 16 1.23111 - 0.76123 = 0.4699, so
    // about 0.755 and 0.530 of the mean-free vector remain in the first two frames.
    const double w = 30000 * scale + offset;
    float previous[16] = {}, out[3][16];
    pos = 0;
    ASSERT_EQ(wma_voice_decode_superframe_lsfs(voice.get(), &setup, 8000, bits, &pos, setup.superframeLspBits - 1,
                                               0, previous, out),
              WMA_E_NEED_INPUT);
    ASSERT_EQ(wma_voice_decode_superframe_lsfs(voice.get(), &setup, 8000, bits, &pos, 128, 0, previous, out), WMA_OK);
    EXPECT_EQ(pos, setup.superframeLspBits);
    for (int k = 0; k < order; ++k) {
      EXPECT_NEAR(out[2][k], whole[k], 1e-6) << order << " third " << k;
      // The third frame becomes the base for the next superframe, so it must be kept exactly,
      // hence the tolerance of 0.
      EXPECT_NEAR(previous[k], out[2][k], 0) << order << " kept " << k;
      for (int f = 0; f < 2; ++f) {
        // The residuals of the two frames are interleaved: value 7 of frame 1 is residual 15,
        // which for order 16 falls in the second group. The 32 residuals there split into 10, 10
        // and 12.
        int j = 2 * k + f;
        const WmaVoiceSplitVqGroup& g = order == 10 ? b.lsf10Residual : b.lsf16Residual[j < 10 ? 0 : j < 20 ? 1 : 2];
        double residual = 0;
        for (int st = 0; st < g.stages; ++st) residual += g.offset[st];
        double want = mean[k] + (1 - w) * (whole[k] - mean[k]) - residual;
        EXPECT_NEAR(out[f][k], want, 1e-5) << order << " frame " << f << " " << k;
      }
    }
  }
}

}  // namespace
