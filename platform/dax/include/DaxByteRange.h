#ifndef DAX_BYTE_RANGE_H
#define DAX_BYTE_RANGE_H

// Byte ranges of a resource (which bytes the track storage holds), usable
// without the C++ runtime.
//
// Text form: ranges "first-last" (inclusive, decimal, as in HTTP) separated
// by ',', in ascending order, overlapping and touching ranges merged:
// "0-1023,4096-8191"; no ranges is the empty text. deserialize accepts the
// ranges in any order, overlapping or touching, and blanks around the
// numbers, and stores them normalised.

#include "DaxArray.h"
#include "DaxString.h"
#include "DaxTypes.h"

namespace dax {
namespace range {

/// Bytes first to last, both included (first <= last).
struct byterange {
  uint64_t first;
  uint64_t last;
  /// Number of bytes (last - first + 1).
  uint64_t length() const { return last - first + 1; }
};

/// Largest byte offset a range may name: sizes stay below 2^63.
static const uint64_t kMaxByteOffset = 0x7FFFFFFFFFFFFFFEull;

/// A set of bytes as sorted, disjoint, non-touching ranges. Not
/// thread-safe: its owner guards it.
class DAX_API multi_byterange {
 public:
  multi_byterange() {}
  multi_byterange(const multi_byterange&) = delete;
  multi_byterange& operator=(const multi_byterange&) = delete;

  /// Adds bytes first..last (merging): 0; 11 first > last or past
  /// kMaxByteOffset; 12 no memory (the set unchanged).
  VelmoraError add(uint64_t first, uint64_t last);
  /// Copies another set: 0 or 12 (unchanged).
  VelmoraError assign(const multi_byterange& other);
  /// Empties the set.
  void clear() { m_ranges.clear(); }
  /// Number of ranges.
  uint32_t count() const { return m_ranges.length(); }
  /// Range i (below count()).
  const byterange& at(uint32_t i) const { return m_ranges[i]; }
  bool empty() const { return m_ranges.length() == 0; }
  /// Total bytes in the set.
  uint64_t total() const;
  /// True when every byte of first..last is in the set.
  bool contains(uint64_t first, uint64_t last) const;
  /// How many bytes from offset on are in the set without a gap (0 when
  /// offset itself is not).
  uint64_t contiguous_from(uint64_t offset) const;
  /// The first byte at or after offset that is not in the set.
  uint64_t first_missing_from(uint64_t offset) const;
  /// Removes every byte at or after offset (a file cut to offset bytes).
  void truncate(uint64_t offset);
  bool operator==(const multi_byterange& other) const;

 private:
  DaxArray<byterange> m_ranges;
};

/// Writes the text form of ranges into *out: 0, 11 null out, 12 no memory.
DAX_API VelmoraError serialize(const multi_byterange& ranges, DaxString* out);
/// Reads size bytes of text form into *out (replacing it): 0; 38 malformed
/// (out unchanged); 11 null arguments; 12 no memory.
DAX_API VelmoraError deserialize(const char* text, size_t size, multi_byterange* out);

}  // namespace range
}  // namespace dax

#endif  // DAX_BYTE_RANGE_H
