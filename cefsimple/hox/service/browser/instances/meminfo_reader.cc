/*
 * Decides whether memory suffices for another instance: the meminfo text is searched for one line,
 * its number is parsed strictly, and the result is compared with a fixed minimum.
 */
#include "meminfo_reader.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace hox {

const char MemInfoReader::kMemInfoPath[] = "/proc/meminfo";
const char MemInfoReader::kMemAvailableKey[] = "MemAvailable:";

bool MemInfoReader::ParseAvailableKilobytes(std::istream& meminfo,
                                            std::uint64_t* kilobytes) {
  // Line by line: not every line of meminfo carries a unit (HugePages_*), so
  // counting words would lose step.
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (!(words >> key) || key != kMemAvailableKey) continue;
    // Digits only, since strtoull would accept "-1" and wrap it to a huge value.
    if (!(words >> value) || value.empty() ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    // strtoull reports overflow through errno but leaves it alone on success, so an old ERANGE
    // must be cleared first.
    errno = 0;
    const unsigned long long parsed = std::strtoull(value.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *kilobytes = parsed;
    return true;
  }
  return false;
}

bool MemInfoReader::ReadAvailableKilobytes(const std::string& path,
                                           std::uint64_t* kilobytes) {
  std::ifstream file(path);
  if (!file) return false;
  return ParseAvailableKilobytes(file, kilobytes);
}

bool MemInfoReader::IsEnoughForInstance(std::uint64_t available_kilobytes) {
  // Beyond this bound the product would wrap and could look too small.
  if (available_kilobytes > std::numeric_limits<std::uint64_t>::max() / 1000) {
    return true;
  }
  // 52429 passes, giving 52429000 bytes; 52428 gives 52428000 and fails.
  return available_kilobytes * 1000 >= kMinimumAvailableBytes;
}

}  // namespace hox
