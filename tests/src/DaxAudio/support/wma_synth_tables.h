// The synthetic code tables of a seed, written to a file of their own and
// named to the decoder through the engine's option "wma.tables_file", as a
// table file is installed on a head unit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DaxClassFactory.h"
#include "DaxOptionNames.h"
#include "IDaxOptions.h"
#include "wma_tables_synth.h"

namespace wma_test {

// Writes the tables of seed to a new file under /tmp: its path, or "" when
// the file could not be written whole.
inline std::string WriteSynthTables(uint64_t seed) {
  char path[] = "/tmp/wma_tables_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::string();
  const std::vector<uint8_t> bytes = wma_tables_synth::WriteFile(seed);
  const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!whole) {
    unlink(path);
    return std::string();
  }
  return path;
}

// Writes them and points the option at the file: its path, or "" when the
// file could not be written or the option not set.
inline std::string InstallSynthTables(uint64_t seed) {
  std::string path = WriteSynthTables(seed);
  if (path.empty()) return path;
  if (g_class_factory.Options()->SetOption(DAXOPTION_WMA_TABLES, path.c_str()) != 0) {
    unlink(path.c_str());
    return std::string();
  }
  return path;
}

}  // namespace wma_test
