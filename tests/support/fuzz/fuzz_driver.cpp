// main() of a fuzz target built without libFuzzer. With file names it replays
// those files (a crash input saved by a libFuzzer run, say); without, it
// makes the target's number of mutated inputs from its seeds and then checks
// the seeds themselves. The random generator starts from a fixed value, so a
// failing input of a CI run comes again on any machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void RunOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      RunOne(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return 0;
  }
  const headunit::fuzz::Corpus corpus = headunit::fuzz::ReplayCorpus();
  const std::vector<std::string>& seeds = corpus.seeds;
  const std::string& alphabet = corpus.alphabet;
  // Both are taken modulo their size below.
  if (seeds.empty() || alphabet.empty()) {
    std::fprintf(stderr, "fuzz target without seeds or alphabet\n");
    return 2;
  }
  std::mt19937 random(20261217);
  for (int round = 0; round < corpus.rounds; ++round) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = random() % input.size();
      switch (random() % 4) {
        case 0: input[at] = alphabet[random() % alphabet.size()]; break;
        case 1: input.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 2: input.erase(at, 1 + random() % 3); break;
        default: input.insert(at, input.substr(at, random() % 8)); break;
      }
    }
    RunOne(input);
  }
  for (const std::string& seed : seeds) RunOne(seed);
  return 0;
}
