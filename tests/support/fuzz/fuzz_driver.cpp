// main() of a fuzz target built without libFuzzer. Its arguments are seed
// folders and input files, as libFuzzer takes them. Each file named is
// replayed alone (a crash input saved by a libFuzzer run, say). The files of
// the folders named are the seeds: the driver makes the target's number of
// mutated inputs from them and then checks the seeds themselves. The random
// generator starts from a fixed value, so a failing input of a CI run comes
// again on any machine.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Each input in a heap block of exactly its size, as libFuzzer hands it
// over: a read past its end then lands outside the block, where
// AddressSanitizer sees it, not in the spare capacity of a string.
void RunOne(const std::string& input) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size()]);
  std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

bool ReadInput(const std::filesystem::path& path, std::string* input) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  input->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The seed folder's files in name order, so that the loop below picks the
// same inputs whatever order the file system lists them in.
bool ReadSeeds(const std::filesystem::path& folder, std::vector<std::string>* seeds) {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (error) return false;
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string seed;
    if (!ReadInput(file, &seed)) return false;
    seeds->push_back(std::move(seed));
  }
  return true;
}

void Mutate(const std::vector<std::string>& seeds, const headunit::fuzz::Corpus& corpus) {
  const std::string& alphabet = corpus.alphabet;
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
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  bool seed_folder_named = false;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      seed_folder_named = true;
      if (!ReadSeeds(path, &seeds)) {
        std::fprintf(stderr, "cannot read the seed folder %s\n", argv[i]);
        return 2;
      }
      continue;
    }
    std::string input;
    if (!ReadInput(path, &input)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    RunOne(input);
  }
  if (!seed_folder_named) {
    if (argc > 1) return 0;
    std::fprintf(stderr, "usage: %s <seed folder>... | <input file>...\n", argv[0]);
    return 2;
  }
  const headunit::fuzz::Corpus corpus = headunit::fuzz::ReplayCorpus();
  // Both are taken modulo their size by the loop.
  if (seeds.empty() || corpus.alphabet.empty()) {
    std::fprintf(stderr, "fuzz target without seeds or alphabet\n");
    return 2;
  }
  Mutate(seeds, corpus);
  for (const std::string& seed : seeds) RunOne(seed);
  return 0;
}
