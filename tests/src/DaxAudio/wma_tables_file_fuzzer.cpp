// Fuzz target: the table registry's loader on arbitrary file bytes. A file
// either loads, and then every table it holds keeps the promises of its
// shape (count in range, prefix codes with a node table, values and floats
// inside their range, floats finite), or it is refused with 0x80040002 and
// nothing; never a read outside the bytes, a leak or a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.h"
#include "wma_result.h"
#include "wma_tables.h"

namespace {

void CheckEntry(const WmaTableEntry& entry) {
  const WmaTableShape* shape = entry.shape;
  if (!shape || entry.count < shape->minCount || entry.count > shape->maxCount) std::abort();
  for (uint32_t i = 0; i < entry.count; ++i) {
    switch (shape->kind) {
      case WMA_TABLE_PREFIX_CODE:
        if (!entry.nodes || entry.codes[i].length < 1 || entry.codes[i].length > WMA_HUFF_MAX_LENGTH) std::abort();
        if (entry.codes[i].symbol < shape->minValue || entry.codes[i].symbol > shape->maxValue) std::abort();
        break;
      case WMA_TABLE_VALUES:
        if (entry.values[i] < shape->minValue || entry.values[i] > shape->maxValue) std::abort();
        break;
      case WMA_TABLE_FLOATS:
        if (!std::isfinite(entry.floats[i]) || entry.floats[i] < static_cast<float>(shape->minValue) ||
            entry.floats[i] > static_cast<float>(shape->maxValue))
          std::abort();
        break;
    }
  }
}

void CountFault(void* context, const char*, const char*) { ++*static_cast<int*>(context); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int faults = 0;
  WmaTableRegistry* registry = nullptr;
  int32_t result = wma_tables_parse(data, size, &registry, CountFault, &faults);
  if (result == WMA_OK) {
    if (!registry || faults != 0) std::abort();
    for (uint32_t i = 0; i < registry->count; ++i) CheckEntry(registry->entries[i]);
    wma_tables_free(registry);
  } else if (result == WMA_E_CORRUPT) {
    if (registry || faults == 0) std::abort();
  } else if (result != WMA_E_OUTOFMEMORY) {
    std::abort();
  }
  return 0;
}

headunit::fuzz::Corpus headunit::fuzz::ReplayCorpus() {
  headunit::fuzz::Corpus corpus;
  // Counts, lengths, kinds, float exponents and signs.
  corpus.alphabet = std::string("\x00\x01\x02\x03\x04\x05\x10\x16\x3F\x7F\x80\xFF", 12);
  corpus.rounds = 20000;
  return corpus;
}
