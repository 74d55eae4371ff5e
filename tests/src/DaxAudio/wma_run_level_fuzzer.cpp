// Fuzz target: the run-level decoders over a synthetic table file on
// arbitrary bits pushed in packets split where the input says, each event
// placed through the bounded store. Input: 1 byte of table seed, 1 byte of
// mode (basic decoder of version 2 or 3, vector decoder of version 3, the
// whole-channel decoder), 2 bytes of coefficient count, 1 byte of split
// count, then the bits. The run must end (end event, a corrupt result or
// input exhausted) within count + 2 events, and nothing may be written past
// the count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "wma_bit_reader.h"
#include "wma_core.h"
#include "wma_decoder.h"
#include "wma_run_level.h"
#include "wma_tables.h"
#include "wma_tables_synth.h"

namespace {

// Feeds arbitrary bits to the run-level decoders and aborts when a bound is broken. Each seed's
// synthetic tables are parsed once and kept in a cache, and the sets in FuzzTables only point into
// the registry it owns. The entry point turns a five-byte header into a mode, a coefficient count
// and packet cuts, then loops: decode, load the next packet when input runs out, and decode again
// with the same state. Guard words behind the coefficients are checked after the loop, however it
// ended.
struct FuzzTables {
  FuzzTables() = default;
  // Copying is disabled because the destructor frees the registry: two owners would free it twice
  // and leave the sets pointing at released tables.
  FuzzTables(const FuzzTables&) = delete;
  FuzzTables& operator=(const FuzzTables&) = delete;
  ~FuzzTables() { wma_tables_free(registry); }
  WmaTableRegistry* registry = nullptr;
  WmaRunLevelSet v2Set, v2Side, setA, setB;
  WmaVectorCodes vector;
};

// The result borrows its arrays, so the registry must outlive it. The entry count comes from the
// run table alone, so the level table has to be at least as long. A missing name is a harness
// fault and aborts.
WmaRunLevelSet SetOf(const WmaTableRegistry* registry, const char* name, const char* runs, const char* levels,
                     uint32_t offset) {
  const WmaTableEntry* tree = wma_tables_find(registry, name);
  const WmaTableEntry* r = wma_tables_find(registry, runs);
  const WmaTableEntry* l = wma_tables_find(registry, levels);
  if (!tree || !r || !l) std::abort();
  return {tree->nodes, r->values, l->values, r->count, offset};
}

const FuzzTables& FuzzTablesFor(uint32_t seed) {
  static std::map<uint32_t, FuzzTables> cache;
  auto found = cache.find(seed);
  if (found != cache.end()) return found->second;
  // The entry is created inside the map and filled in place, as it cannot be copied. Map nodes do
  // not move, so references returned earlier survive later insertions.
  FuzzTables& t = cache[seed];
  const std::vector<uint8_t> file = wma_tables_synth::WriteFile(seed);
  if (wma_tables_parse(file.data(), file.size(), &t.registry, nullptr, nullptr) != WMA_OK) std::abort();
  t.v2Set = SetOf(t.registry, "rl_class2", "rl_class2_run", "rl_class2_level", 340);
  t.v2Side = SetOf(t.registry, "rl_class2_side", "rl_class2_side_run", "rl_class2_side_level", 180);
  t.setA = SetOf(t.registry, "rl_v3_a", "rl_v3_a_run", "rl_v3_a_level", 52);
  t.setB = SetOf(t.registry, "rl_v3_b", "rl_v3_b_run", "rl_v3_b_level", 28);
  t.vector = {wma_tables_find(t.registry, "vec4")->nodes, wma_tables_find(t.registry, "vec4_nibbles")->values,
              wma_tables_find(t.registry, "pair")->nodes, wma_tables_find(t.registry, "pair_levels")->values,
              wma_tables_find(t.registry, "scalar")->nodes};
  return t;
}

const int32_t kGuard = 0x5A5A5A5A;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t seed = data[0] % 8;
  const uint32_t mode = data[1] % 4;
  // The count lies in 1 to 4096: header bytes 0x0F 0xFF give 4096, while 0x10 0x00 wraps round to
  // 1.
  const uint32_t count = 1 + ((static_cast<uint32_t>(data[2]) << 8 | data[3]) % 4096);
  const uint32_t splits = data[4] % 8;
  const uint8_t* bits = data + 5;
  const size_t length = size - 5;
  std::vector<size_t> cuts{0};
  // Cut points depend only on the seed and the length, so an input that aborts does so again on
  // replay.
  wma_tables_synth::Random random(seed ^ length);
  for (uint32_t i = 0; i < splits && length > 0; ++i) cuts.push_back(random.Between(0, length));
  cuts.push_back(length);
  // After sorting, neighbouring cuts delimit one packet. Up to 7 splits give at most 8 packets,
  // and equal cuts give an empty one.
  std::sort(cuts.begin(), cuts.end());

  const FuzzTables& t = FuzzTablesFor(seed);
  WmaRunLevelTables tables = {};
  tables.version = mode == 0 ? 2 : 3;
  tables.sets[0] = mode == 0 ? &t.v2Set : &t.setB;
  tables.sets[1] = mode == 0 ? &t.v2Side : &t.setA;
  tables.set = tables.sets[0];
  tables.vector = t.vector;
  tables.levelBits = 13;
  tables.log2FrameSize = 11;

  WmaDecoder* decoder = wma_dec_create();
  if (!decoder) return 0;
  decoder->core = WmaCore_create();
  if (!decoder->core) {
    wma_dec_destroy(decoder);
    return 0;
  }
  decoder->core->version = 3;
  WmaBitReader* reader = &decoder->reader;
  wma_dec_init_bit_reader(reader, decoder);

  // The eight extra words lie beyond the count handed to the decoders, so a small overrun changes
  // a guard instead of leaving the allocation.
  std::vector<int32_t> coefs(count + 8, kGuard);
  WmaRunLevelState state = {};
  wma_rl_reset_channel(&state, count, 0, mode == 2);
  if (mode == 1) state.step = WMA_RL_SIDE_FLAG;
  size_t next = 0;
  uint32_t events = 0;
  std::vector<uint8_t> packet;
  for (int guard = 0;; ++guard) {
    // Ordinary runs stay far below this, with at most 4098 events and 8 packet loads.
    if (guard > 100000) std::abort();  // a decoder that neither ends nor asks for input
    int32_t r;
    bool done = false;
    if (mode == 3) {
      uint32_t codedEnd = 0;
      r = wma_rl_decode_channel(&state, &tables, reader, coefs.data(), &codedEnd);
      if (r == WMA_OK) {
        if (codedEnd > count) std::abort();
        done = true;
      }
    } else {
      WmaRunLevelEvent e;
      r = mode == 2 ? wma_rl_decode_v3(&state, &tables, reader, &e)
                    : wma_rl_decode_symbol_basic(&state, &tables, reader, &e);
      if (r == WMA_OK) {
        // The store advances the position by run + 1 from -1, so count coefficients and an end
        // event need at most count + 1 events; one more is tolerated.
        if (++events > count + 2) std::abort();
        int32_t end = 0;
        r = wma_rl_place_event(coefs.data(), count, &state.position, &e, &end);
        done = end != 0;
      }
    }
    if (done) break;
    // With no packet left, the same result falls through to the break below, which makes exhausted
    // input a normal end.
    if (r == WMA_E_NEED_INPUT && next + 1 < cuts.size()) {
      packet.assign(bits + cuts[next], bits + cuts[next + 1]);
      // An empty slice is sent as a single zero byte, so the loader gets a real buffer. A
      // five-byte input, for instance, becomes one such packet, marked as the last.
      if (packet.empty()) packet.push_back(0);
      const int32_t last = next + 2 == cuts.size();
      ++next;
      if (wma_bits_load_packet(reader, packet.data(), static_cast<int32_t>(packet.size()), 1, last, 3) < 0) break;
      continue;
    }
    if (r != WMA_OK) break;
  }
  // This runs after corrupt results too, since a decoder must not have written past the count
  // before noticing the error.
  for (uint32_t i = count; i < coefs.size(); ++i)
    if (coefs[i] != kGuard) std::abort();
  wma_dec_destroy(decoder);
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // The explicit length is needed because the first character is a NUL, which would otherwise end
  // the string at once.
  corpus.alphabet = std::string("\x00\x01\x07\x0F\x3F\x7F\x80\xAA\xF0\xFE\xFF", 11);
  corpus.rounds = 300;
  return corpus;
}
