#ifndef DAX_IAP_TEST_IAP1_FUZZ_SEEDS_H
#define DAX_IAP_TEST_IAP1_FUZZ_SEEDS_H

// The seed files of the iAP1 fuzz targets (tests/src/DaxIAP/vectors/
// iap1_fuzz_seeds/<target>), each file one input.

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dax_iap_test {

inline std::vector<std::string> IAP1FuzzSeeds(const std::string& directory) {
  std::vector<std::string> seeds;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return seeds;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(directory + "/" + e->d_name, std::ios::binary);
    seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  closedir(dir);
  return seeds;
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_IAP1_FUZZ_SEEDS_H
