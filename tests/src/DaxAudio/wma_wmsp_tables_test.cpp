// WMA Voice tables from the registry: a synthetic table file's Voice tables
// unpacked into the voice routines' forms, and a file without one of them
// refused naming it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wma_result.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"
#include "wma_wmsp_bits.h"
#include "wma_wmsp_tables.h"

namespace {

struct RegistryFree {
  void operator()(WmaTableRegistry* r) const { wma_tables_free(r); }
};
using Registry = std::unique_ptr<WmaTableRegistry, RegistryFree>;

Registry Parse(const std::vector<wma_tables_synth::Table>& tables) {
  const std::vector<uint8_t> bytes = wma_tables_synth::Serialize(tables);
  WmaTableRegistry* registry = nullptr;
  EXPECT_EQ(wma_tables_parse(bytes.data(), bytes.size(), &registry, nullptr, nullptr), WMA_OK);
  return Registry(registry);
}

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
  for (size_t i = 0; i < stage1.values.size(); ++i)
    ASSERT_EQ(voice->lsp10[2560 + i], stage1.values[i]) << i;
  const auto& group2 = Find(tables, "voice_lsp16_group2_stage1");
  for (size_t i = 0; i < group2.values.size(); ++i)
    ASSERT_EQ(voice->lsp16Group2[640 + i], group2.values[i]) << i;
  const auto& set = Find(tables, "voice_interp16_set");
  for (size_t i = 0; i < set.values.size(); ++i) ASSERT_EQ(voice->interp16[1][i], set.values[i]) << i;
  const auto& offsets = Find(tables, "voice_acb_start_offsets");
  for (size_t i = 0; i < offsets.values.size(); ++i) ASSERT_EQ(voice->acbStartOffsets[i], offsets.values[i]) << i;
  const auto& noise = Find(tables, "voice_excitation_codebook");
  for (size_t i = 0; i < noise.floats.size(); ++i) ASSERT_EQ(voice->excitationCodebook[i], noise.floats[i]) << i;
  // The books point at the unpacked bytes: a whole vector decodes from them.
  EXPECT_EQ(voice->books.lsf16[1].codebook, voice->lsp16Group2);
  EXPECT_EQ(voice->books.interp10[0], voice->interp10[0]);
  uint8_t bits[16] = {0x12, 0x34, 0x56, 0x78};
  int32_t pos = 0;
  float lsf[10];
  ASSERT_EQ(wma_voice_load_tables(registry.get(), voice.get(), nullptr), WMA_OK);
  ASSERT_EQ(wma_wmsp_decode_lsf10_frame(&voice->books, bits, &pos, lsf), WMA_OK);
  // Stage indices 18, 13, 2 and 22 (8, 6, 5 and 5 bits of 12 34 56 78).
  EXPECT_EQ(pos, 24);
  const char* names[4] = {"voice_lsp10_stage0", "voice_lsp10_stage1", "voice_lsp10_stage2", "voice_lsp10_stage3"};
  const int index[4] = {18, 13, 2, 22};
  for (int j = 0; j < 10; ++j) {
    double want = 0;
    for (int st = 0; st < 4; ++st)
      want += static_cast<double>(voice->books.lsf10.scale[st]) * Find(tables, names[st]).values[index[st] * 10 + j] +
              voice->books.lsf10.offset[st];
    EXPECT_NEAR(lsf[j], want, 1e-6) << j;
  }
}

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
    ASSERT_EQ(kept.size() + 1, tables.size()) << c.drop;
    Registry registry = Parse(kept);
    ASSERT_NE(registry, nullptr) << c.drop;
    auto voice = std::make_unique<WmaVoiceTables>();
    const char* missing = nullptr;
    EXPECT_EQ(wma_voice_load_tables(registry.get(), voice.get(), &missing), WMA_E_UNSUPPORTED) << c.drop;
    ASSERT_NE(missing, nullptr) << c.drop;
    EXPECT_EQ(std::string(missing), c.drop);
  }
  auto voice = std::make_unique<WmaVoiceTables>();
  const char* missing = nullptr;
  EXPECT_EQ(wma_voice_load_tables(nullptr, voice.get(), &missing), WMA_E_UNSUPPORTED);
  EXPECT_EQ(std::string(missing), "voice_lsp10_stage0");
}

}  // namespace
