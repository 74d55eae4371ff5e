// The table registry: the synthetic tables load, every kind of fault is
// refused with a message naming the table, and a stream that needs a table
// the registry does not hold is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxLogEx.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "wma_format.h"
#include "wma_result.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"

namespace {

using wma_tables_synth::Table;

// Builds table files in memory from a seeded generator, feeds them to the registry's parser, and
// checks the result code, the registry and the wording of the faults. Collected takes table and
// fault pairs from the parser's sink, and LogLines takes lines from the log's capture hook, so
// that a test can search either text afterwards. The last three tests go through the plug-in's
// shared registry instead. They must set the option that names the file before they first call
// wma_tables_shared, because that registry is loaded once per process.
struct Collected {
  std::vector<std::pair<std::string, std::string>> faults;
  // The context comes back as the untyped pointer given to the parser, so it must be the address
  // of a live Collected. Both C strings are copied into std::string, so the pairs outlive the
  // call.
  static void Sink(void* context, const char* table, const char* fault) {
    static_cast<Collected*>(context)->faults.emplace_back(table, fault);
  }
  // The table name must match exactly, while the fault need only contain the text, so a case can
  // quote just the telling part of a message.
  bool Has(const std::string& table, const std::string& text) const {
    for (const auto& f : faults) {
      if (f.first == table && f.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const auto& f : faults) all += f.first + ": " + f.second + "\n";
    return all;
  }
};

// The result points into the vector, so edits through it reach the bytes serialised later, and it
// goes stale once the vector reallocates. An unknown name gives null; the callers dereference the
// result directly, so they must ask for names the generator makes.
Table* Find(std::vector<Table>& tables, const std::string& name) {
  for (Table& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

TEST(TableRegistryTest, TheSyntheticFileLoadsWithEveryShape) {
  const std::vector<uint8_t> bytes = wma_tables_synth::WriteFile(11);
  EXPECT_EQ(bytes, wma_tables_synth::WriteFile(11)) << "the same seed gives the same bytes";
  // A different seed must change the bytes, which shows that the seed reaches the generated data.
  EXPECT_NE(bytes, wma_tables_synth::WriteFile(12));
  Collected collected;
  WmaTableRegistry* registry = nullptr;
  // An ASSERT rather than an EXPECT, because the lines below read through the registry pointer.
  ASSERT_EQ(wma_tables_parse(bytes.data(), bytes.size(), &registry, Collected::Sink, &collected), WMA_OK)
      << collected.All();
  uint32_t shapes = 0;
  wma_table_shapes(&shapes);
  EXPECT_EQ(registry->count, shapes);
  const WmaTableEntry* scalar = wma_tables_find(registry, "scalar");
  ASSERT_NE(scalar, nullptr);
  EXPECT_EQ(scalar->count, 101u);
  // wma_huff_decode takes these nodes, so a prefix code must come out of the parse with them
  // already built.
  EXPECT_NE(scalar->nodes, nullptr);
  WmaFormat v3 = {};
  v3.formatTag = WMA_TAG_V3;
  EXPECT_EQ(wma_tables_check_for_format(registry, &v3, nullptr), WMA_OK);
  wma_tables_free(registry);
}

TEST(TableRegistryTest, FaultyFilesAreRefusedNamingTableAndFault) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing and work only on
    // the vector they are given.
    void (*edit)(std::vector<Table>&);
    const char* table;
    const char* fault;
  };
  const Case cases[] = {
      {"unknown name", [](std::vector<Table>& t) { t.push_back(Table{"no_such_table", WMA_TABLE_VALUES, {}, {1}, {}}); },
       "no_such_table", "unknown table"},
      {"duplicate", [](std::vector<Table>& t) { t.push_back(*Find(t, "scalar")); }, "scalar", "duplicate table"},
      {"wrong kind",
       [](std::vector<Table>& t) {
         // The value list gets as many entries as the code had, so the count still fits and the
         // kind is what is refused.
         Table* s = Find(t, "scalar");
         s->kind = WMA_TABLE_VALUES;
         s->values.assign(s->codes.size(), 0);
         s->codes.clear();
       },
       "scalar", "a value list, prefix code expected"},
      {"wrong symbol count", [](std::vector<Table>& t) { Find(t, "vec4")->codes.resize(50); }, "vec4",
       "50 entries, 127..127 expected"},
      {"incomplete code",
       [](std::vector<Table>& t) {
         // One more bit halves a code's share of the code space: length 3 goes from 1/8 to 1/16,
         // and the shares then add up to less than one. Testing for less than 22 keeps the new
         // length within 1..22, so the length check does not fire instead.
         for (WmaHuffCode& c : Find(t, "rl_class1")->codes) {
           if (c.length < 22) {
             c.length++;
             return;
           }
         }
       },
       "rl_class1", "incomplete prefix code"},
      {"over-full code",
       [](std::vector<Table>& t) {
         // One bit less doubles a code's share: length 3 goes from 1/8 to 1/4, and the shares add
         // up to more than one. Codes of length 1 are passed over, as length 0 would be refused
         // for its range instead.
         for (WmaHuffCode& c : Find(t, "rl_class3")->codes) {
           if (c.length > 1) {
             c.length--;
             return;
           }
         }
       },
       "rl_class3", "over-full prefix code"},
      {"length over 22", [](std::vector<Table>& t) { Find(t, "pair")->codes[5].length = 23; }, "pair",
       "code 5: length 23 outside 1..22"},
      {"symbol out of range", [](std::vector<Table>& t) { Find(t, "rl_v3_a")->codes[0].symbol = 3000; }, "rl_v3_a",
       "code 0: symbol 3000 outside 0..2047"},
      {"symbol listed twice",
       [](std::vector<Table>& t) {
         // Copying the symbol leaves the number of codes and their lengths as they were, so the
         // repeat is the one thing wrong.
         auto& codes = Find(t, "scalar")->codes;
         codes[1].symbol = codes[0].symbol;
       },
       "scalar", "listed twice"},
      {"value out of range", [](std::vector<Table>& t) { Find(t, "pair_levels")->values[3] = 300; }, "pair_levels",
       "value 3: 300 outside 0..255"},
      {"list length against its code", [](std::vector<Table>& t) { Find(t, "rl_class2_run")->values.pop_back(); },
       "rl_class2_run", "expected (rl_class2 has"},
      {"float out of range", [](std::vector<Table>& t) { Find(t, "voice_excitation_codebook")->floats[7] = 1.5f; },
       "voice_excitation_codebook", "value 7: 1.5 is not a number in -1..1"},
      {"float not a number",
       [](std::vector<Table>& t) { Find(t, "voice_acb_gains")->floats[0] = std::numeric_limits<float>::quiet_NaN(); },
       "voice_acb_gains", "value 0: nan is not a number in 0..4"},
      {"infinite float",
       [](std::vector<Table>& t) { Find(t, "voice_lsp_means")->floats[2] = std::numeric_limits<float>::infinity(); },
       "voice_lsp_means", "value 2: inf is not a number"},
      {"extension code of the wrong size", [](std::vector<Table>& t) { Find(t, "bwx_pass3")->codes.resize(64); },
       "bwx_pass3", "entries, 110..110 expected"},
      {"layer level list of the wrong length",
       [](std::vector<Table>& t) { Find(t, "layer_values_fixed_level")->values.pop_back(); },
       "layer_values_fixed_level", "117 entries, 118..118 expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set is generated for each case, so one edit cannot carry over into the next.
    std::vector<Table> tables = wma_tables_synth::Generate(72);
    c.edit(tables);
    const std::vector<uint8_t> bytes = wma_tables_synth::Serialize(tables);
    Collected collected;
    // The start value is not null and is not dereferenced. It lets the check below tell a parse
    // that clears the pointer on failure from one that leaves it untouched.
    WmaTableRegistry* registry = reinterpret_cast<WmaTableRegistry*>(1);
    EXPECT_EQ(wma_tables_parse(bytes.data(), bytes.size(), &registry, Collected::Sink, &collected), WMA_E_CORRUPT);
    EXPECT_EQ(registry, nullptr);
    // Other faults may be reported too; the expected one need only be among them.
    EXPECT_TRUE(collected.Has(c.table, c.fault)) << collected.All();
  }
}

TEST(TableRegistryTest, FaultsOfTheFileItself) {
  std::vector<uint8_t> good = wma_tables_synth::WriteFile(3);
  // These cases carry finished bytes, as the damage concerns the file and not one table. Only the
  // text of the fault is compared, not the name it is reported under.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* fault;
  };
  std::vector<uint8_t> badMagic = good;
  badMagic[0] = 'X';
  // The header stays whole, so the file has to be refused for its cut end and not for being
  // shorter than a header.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const Case cases[] = {
      {"empty", {}, "shorter than the 16-byte header"},
      {"bad magic", badMagic, "not a table file"},
      {"another version", wma_tables_synth::Serialize(wma_tables_synth::Generate(3), 2), "format version 2, 1 expected"},
      {"truncated", truncated, "truncated"},
      {"trailing bytes", trailing, "1 bytes after the last section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected collected;
    WmaTableRegistry* registry = nullptr;
    // For the empty case data() may be null with a size of 0, so the parser has to judge the size
    // before it reads a byte.
    EXPECT_EQ(wma_tables_parse(c.bytes.data(), c.bytes.size(), &registry, Collected::Sink, &collected), WMA_E_CORRUPT);
    bool found = false;
    for (const auto& f : collected.faults) found = found || f.second.find(c.fault) != std::string::npos;
    EXPECT_TRUE(found) << collected.All();
  }
}

struct LogLines {
  std::vector<std::string> lines;
  // Copies the line and drops the other two arguments. The context is the LogLines given to
  // SetCaptureHook, which must live until the hook is taken off.
  static void Hook(void* context, int32_t, const char*, const char* line) {
    static_cast<LogLines*>(context)->lines.push_back(line);
  }
};

TEST(TableRegistryTest, AStreamNeedingAMissingTableIsRefusedAndTheTableLogged) {
  std::vector<Table> tables = wma_tables_synth::Generate(5);
  std::vector<Table> withoutPair;
  for (Table& t : tables) {
    if (t.name != "pair" && t.name != "pair_levels") withoutPair.push_back(t);
  }
  const std::vector<uint8_t> bytes = wma_tables_synth::Serialize(withoutPair);
  WmaTableRegistry* registry = nullptr;
  // Leaving tables out is no fault of the file: the parse succeeds, and the gap matters only once
  // a format that needs them is checked.
  ASSERT_EQ(wma_tables_parse(bytes.data(), bytes.size(), &registry, nullptr, nullptr), WMA_OK);

  LogLines log;
  DaxLogEx::SetCaptureHook(LogLines::Hook, &log);
  WmaFormat format = {};
  format.formatTag = WMA_TAG_V3;
  const char* missing = nullptr;
  EXPECT_EQ(wma_tables_check_for_format(registry, &format, &missing), WMA_E_UNSUPPORTED);
  // The hook holds the address of a local, so it is taken off before an ASSERT below can leave the
  // function.
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  ASSERT_NE(missing, nullptr);
  // Both pair and pair_levels are absent, yet a single name comes back and, below, a single line
  // is logged.
  EXPECT_STREQ(missing, "pair");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("table pair is not in the table file"), std::string::npos) << log.lines[0];

  // Version 2 needs no version-3 table; lossless needs none at all.
  format.formatTag = WMA_TAG_V2;
  EXPECT_EQ(wma_tables_check_for_format(registry, &format, nullptr), WMA_OK);
  format.formatTag = WMA_TAG_V3_LOSSLESS;
  EXPECT_EQ(wma_tables_check_for_format(nullptr, &format, nullptr), WMA_OK);
  format.formatTag = WMA_TAG_V1;
  // A null registry counts as one without tables, so version 1 is refused. The name is still
  // filled in, replacing the "pair" left from the earlier call.
  EXPECT_EQ(wma_tables_check_for_format(nullptr, &format, &missing), WMA_E_UNSUPPORTED);
  EXPECT_STREQ(missing, "rl_class1");
  wma_tables_free(registry);
}

TEST(TableRegistryTest, ThePluginLoadsTheFileItsOptionNames) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/wma_tables_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> bytes = wma_tables_synth::WriteFile(9);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // Has to come before the first wma_tables_shared call, which loads the file and keeps the
  // outcome for the rest of the process.
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, path), 0);
  const WmaTableRegistry* shared = wma_tables_shared();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared, wma_tables_shared()) << "loaded once";
  EXPECT_NE(wma_tables_find(shared, "rl_v3_b"), nullptr);

  WmaTableRegistry* loaded = nullptr;
  EXPECT_EQ(wma_tables_load(path, &loaded, nullptr, nullptr), WMA_OK);
  // A registry from wma_tables_load belongs to the caller and is freed here, while the shared one
  // is left alone.
  wma_tables_free(loaded);
  // Removing the file makes the same path fail to open. That is WMA_E_FAIL, not WMA_E_CORRUPT, and
  // it is reported under "(file)" because no table is involved.
  unlink(path);
  Collected collected;
  EXPECT_EQ(wma_tables_load(path, &loaded, Collected::Sink, &collected), WMA_E_FAIL);
  EXPECT_TRUE(collected.Has("(file)", "cannot be opened")) << collected.All();
}

// Each test below runs in a process of its own: the plug-in's registry is
// loaded once per process.
TEST(TableRegistryTest, AFaultyTableFileIsLoggedAndNotUsed) {
  std::vector<Table> tables = wma_tables_synth::Generate(4);
  Find(tables, "scalar")->codes[0].length = 30;
  const std::vector<uint8_t> bytes = wma_tables_synth::Serialize(tables);
  char path[] = "/tmp/wma_tables_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, path), 0);
  LogLines log;
  DaxLogEx::SetCaptureHook(LogLines::Hook, &log);
  // One bad code in one table is enough to refuse the whole file, so no shared registry comes
  // back.
  EXPECT_EQ(wma_tables_shared(), nullptr);
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  unlink(path);
  bool named = false;
  for (const std::string& line : log.lines) {
    named = named || line.find("table scalar: code 0: length 30 outside 1..22") != std::string::npos;
  }
  // The list is tested first because lines[0] does not exist when nothing was logged.
  EXPECT_TRUE(named) << (log.lines.empty() ? "no log line" : log.lines[0]);
}

TEST(TableRegistryTest, WithoutATableFileOnlyLosslessStreamsPass) {
  ASSERT_EQ(g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, "/nonexistent/wma_tables.bin"), 0);
  // Done before the load, since the single attempt to load is also the single chance to see its
  // log line.
  DaxLogEx::SetThreshold("Velmora/Audio/Codec/WMA", DaxLogEx::LEVEL_INFO);
  LogLines log;
  DaxLogEx::SetCaptureHook(LogLines::Hook, &log);
  const WmaTableRegistry* shared = wma_tables_shared();
  DaxLogEx::SetCaptureHook(nullptr, nullptr);
  EXPECT_EQ(shared, nullptr);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("no table file at /nonexistent/wma_tables.bin"), std::string::npos) << log.lines[0];
  WmaFormat format = {};
  format.formatTag = WMA_TAG_V3_LOSSLESS;
  // shared is null from here on: a lossless format passes without a registry, while version 2
  // below is refused.
  EXPECT_EQ(wma_tables_check_for_format(shared, &format, nullptr), WMA_OK);
  format.formatTag = WMA_TAG_V2;
  EXPECT_EQ(wma_tables_check_for_format(shared, &format, nullptr), WMA_E_UNSUPPORTED);
}

}  // namespace
