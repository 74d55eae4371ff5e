// Fuzz target of GenerateUniqueIDs: the input builds a list of values
// (new values, repeats of earlier ones, and hashes a repetition would get,
// planted to collide); the MMID item must be byte for byte the one of the
// pairwise scan, decode with the engine's reader to one value more than
// the list, and leave the list as it was. Seeds:
// dax_iap2_unique_ids_fuzzer_seeds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DaxIAP2Device.h"
#include "DaxLogEx.h"
#include "DaxMetaNames.h"
#include "fuzz/fuzz_target.h"
#include "iap2_browse_rig.h"

namespace {

void UniqueIdsFuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "unique ids fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DaxLogEx::SetThreshold("", DaxLogEx::LEVEL_FATAL);
  std::vector<uint64_t> values;
  for (size_t i = 0; i < size && values.size() < 2000;) {
    const uint8_t op = data[i++];
    if (op < 0x80) {
      values.push_back(op & 7);  // small values repeat often
    } else if (op < 0xC0 && !values.empty()) {
      values.push_back(values[(op & 0x3F) % values.size()]);
    } else if (op < 0xE0) {
      const uint32_t base = 1 + 65535 * ((op >> 2) % 5);
      values.push_back(dax_iap_test::BrowseFnv(std::to_string(op & 3) + "." + std::to_string(base + (op & 1))));
    } else {
      uint64_t v = 0;
      for (int k = 0; k < 8 && i < size; ++k) v = (v << 8) | data[i++];
      values.push_back(v);
    }
  }
  DaxArray<uint64_t> ids(1);
  for (uint64_t v : values) UniqueIdsFuzzCheck(ids.append(v) == DAX_OK, "no memory for the input");
  IDaxPool* pool = nullptr;
  UniqueIdsFuzzCheck(DaxCreatePool(&pool) == DAX_OK, "no pool");
  DaxIAP2Device::GenerateUniqueIDs(ids, pool);
  for (uint32_t i = 0; i < ids.length(); ++i) UniqueIdsFuzzCheck(ids[i] == values[i], "the input changed");
  std::vector<uint8_t> expected;
  const bool resolved = dax_iap_test::BrowsePairwiseUniqueIds(values, &expected);
  IDaxBlob* blob = nullptr;
  const bool present = pool->GetData(DAXMETANAME_VFS_UPNP_MMID, 0, 0, &blob) == DAX_OK && blob;
  UniqueIdsFuzzCheck(present == resolved, "an item where the pairwise scan gives none, or none where it gives one");
  if (blob) {
    const uint8_t* bytes = static_cast<const uint8_t*>(blob->GetData());
    const uint32_t n = blob->GetSize();
    UniqueIdsFuzzCheck(std::vector<uint8_t>(bytes, bytes + n) == expected, "bytes other than the pairwise scan's");
    uint32_t at = 0, count = 0;
    while (at < n) {
      uint64_t v = 0;
      const uint32_t used = DaxReadMetaUint64(bytes + at, n - at, &v);
      UniqueIdsFuzzCheck(used != 0, "the item does not decode");
      at += used;
      ++count;
    }
    UniqueIdsFuzzCheck(count == values.size() + 1, "not one value per child and the least");
    blob->Release();
  }
  pool->Release();
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  corpus.alphabet = std::string("\x00\x01\x05\x07\x80\x81\xC4\xD4\xE4\xE0\xF4\xFF", 12);
  corpus.rounds = 3000;
  return corpus;
}
