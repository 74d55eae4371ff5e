// What a fuzz target gives the replay driver (fuzz_driver.cpp), which stands
// in for libFuzzer outside the fuzz flavour: besides LLVMFuzzerTestOneInput,
// how its mutation loop edits the seeds. The seeds themselves are the files
// of the target's seed folder (<target>_seeds/ beside its CMakeLists.txt),
// which a libFuzzer run starts from as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace headunit {
namespace fuzz {

struct Corpus {
  // Characters the loop writes into a seed; those the parser under test
  // reacts to, so that few rounds reach its corners.
  std::string alphabet;
  // Mutated inputs per run: bounded, since the run is a CTest test.
  int rounds = 0;
};

// Defined by each fuzz target. With libFuzzer nothing calls it.
Corpus ReplayCorpus();

// For code under test that prints straight to stdio's stderr and has no log
// level to lower: its lines go nowhere from here on, so that a run is not
// spent writing them. Only the FILE changes, not file descriptor 2, where
// the sanitizers write their reports; libFuzzer keeps the stream it took at
// start-up for its own lines.
inline void QuietStdioStderr() {
  static FILE* const nowhere = std::fopen("/dev/null", "w");
  if (nowhere != nullptr) stderr = nowhere;
}

}  // namespace fuzz
}  // namespace headunit

// Defines LLVMFuzzerTestOneInput for a target that checks its input as one
// text: `check` takes a `const std::string&`.
#define HEADUNIT_TEXT_FUZZ_TARGET(check)                                       \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {   \
    check(std::string(reinterpret_cast<const char*>(data), size));            \
    return 0;                                                                 \
  }
