// Reads the kernel's estimate of available memory, which the instances
// resource consults before it lets another browser instance start.

#ifndef CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_MEMINFO_READER_H_
#define CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_MEMINFO_READER_H_

#include <cstdint>
#include <istream>
#include <string>

namespace hox {

class MemInfoReader {
 public:
  static const char kMemInfoPath[];       // "/proc/meminfo"
  static const char kMemAvailableKey[];   // "MemAvailable:"
  // A new instance needs this many bytes available (50 MiB); the kernel's
  // kilobytes are taken times 1000.
  static constexpr std::uint64_t kMinimumAvailableBytes = 52428800;

  // Finds the "MemAvailable:" line in meminfo text and stores its value (in
  // kilobytes) in *kilobytes. Returns false when there is no such line or its
  // value is not an unsigned decimal number that fits 64 bits.
  static bool ParseAvailableKilobytes(std::istream& meminfo, std::uint64_t* kilobytes);

  // The same for the file at path; false when it cannot be read.
  static bool ReadAvailableKilobytes(const std::string& path, std::uint64_t* kilobytes);

  // Whether a new instance may start with that much memory available.
  static bool IsEnoughForInstance(std::uint64_t available_kilobytes);
};

}  // namespace hox

#endif  // CEFSIMPLE_HOX_SERVICE_BROWSER_INSTANCES_MEMINFO_READER_H_
