/*
 * Keeps a set of byte offsets as inclusive ranges and converts it to and from text such as
 * "0-9,20-29". add keeps the ranges sorted, disjoint and never touching, and the queries, truncate
 * and the comparison rely on that order. deserialize builds its result through add, so the ranges
 * in its text may come in any order and overlap.
 */
#include "DaxByteRange.h"

#include <stdio.h>

namespace dax {
namespace range {

VelmoraError multi_byterange::add(uint64_t first, uint64_t last) {
  if (first > last || last > kMaxByteOffset) return DAXERR_INVALID_ARG;
  // Ranges [i, j) overlap or touch the new one and are merged into it.
  uint32_t n = m_ranges.length();
  // Skips the ranges that end before the new one with a gap between. Adding 10-19 to 0-9,20-29
  // stops at once, since 9 + 1 is not below 10; both neighbours then merge and 0-29 remains.
  uint32_t i = 0;
  while (i < n && m_ranges[i].last + 1 < first) ++i;
  uint32_t j = i;
  while (j < n && m_ranges[j].first <= last + 1) {
    if (m_ranges[j].first < first) first = m_ranges[j].first;
    if (m_ranges[j].last > last) last = m_ranges[j].last;
    ++j;
  }
  if (j > i) {
    m_ranges[i].first = first;
    m_ranges[i].last = last;
    m_ranges.remove(i + 1, j - i - 1);
    return DAX_OK;
  }
  VelmoraError err = m_ranges.resize(n + 1);
  if (err) return err;
  // Shifts from the end so that no range is overwritten before it has been moved.
  for (uint32_t k = n; k > i; --k) m_ranges[k] = m_ranges[k - 1];
  m_ranges[i].first = first;
  m_ranges[i].last = last;
  return DAX_OK;
}

VelmoraError multi_byterange::assign(const multi_byterange& other) {
  if (&other == this) return DAX_OK;
  DaxArray<byterange> copy;
  VelmoraError err = copy.append(other.m_ranges.data(), other.m_ranges.length());
  if (err) return err;
  m_ranges.swap(copy);
  return DAX_OK;
}

uint64_t multi_byterange::total() const {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < m_ranges.length(); ++i) sum += m_ranges[i].length();
  return sum;
}

bool multi_byterange::contains(uint64_t first, uint64_t last) const {
  if (first > last) return false;
  return contiguous_from(first) >= last - first + 1;
}

// Length of the held run starting at offset, or 0 if offset is not held. Ranges never touch, so
// one range is the whole run: with 0-9,20-29 held, offset 5 gives 5 and offset 15 gives 0.
uint64_t multi_byterange::contiguous_from(uint64_t offset) const {
  for (uint32_t i = 0; i < m_ranges.length(); ++i) {
    const byterange& r = m_ranges[i];
    if (offset < r.first) return 0;
    if (offset <= r.last) return r.last - offset + 1;
  }
  return 0;
}

// Returns offset itself when it is not held.
uint64_t multi_byterange::first_missing_from(uint64_t offset) const {
  return offset + contiguous_from(offset);
}

// Drops everything at or above offset: 20-29 cut at 25 becomes 20-24. For offset 0 the loop never
// runs, so offset - 1 cannot wrap.
void multi_byterange::truncate(uint64_t offset) {
  uint32_t keep = 0;
  while (keep < m_ranges.length() && m_ranges[keep].first < offset) {
    if (m_ranges[keep].last >= offset) m_ranges[keep].last = offset - 1;
    ++keep;
  }
  m_ranges.resize(keep);
}

// Comparing range by range is enough, because merging leaves one form for each set.
bool multi_byterange::operator==(const multi_byterange& other) const {
  if (m_ranges.length() != other.m_ranges.length()) return false;
  for (uint32_t i = 0; i < m_ranges.length(); ++i)
    if (m_ranges[i].first != other.m_ranges[i].first || m_ranges[i].last != other.m_ranges[i].last) return false;
  return true;
}

VelmoraError serialize(const multi_byterange& ranges, DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxString text;
  VelmoraError err = text.assign("");
  for (uint32_t i = 0; !err && i < ranges.count(); ++i) {
    // Room for a comma, two numbers of up to 20 digits, the dash and the terminator, 43 bytes in
    // all.
    char part[48];
    int n = snprintf(part, sizeof part, "%s%llu-%llu", i ? "," : "", static_cast<unsigned long long>(ranges.at(i).first),
                     static_cast<unsigned long long>(ranges.at(i).last));
    err = text.append(part, static_cast<size_t>(n));
  }
  if (!err) out->swap(text);
  return err;
}

namespace {

bool ByteRangeSkipBlanks(const char* text, size_t size, size_t* pos) {
  while (*pos < size && (text[*pos] == ' ' || text[*pos] == '\t')) ++*pos;
  return *pos < size;
}

// A decimal at *pos no larger than kMaxByteOffset; false for none or a larger one.
bool ByteRangeReadNumber(const char* text, size_t size, size_t* pos, uint64_t* value) {
  ByteRangeSkipBlanks(text, size, pos);
  size_t start = *pos;
  uint64_t v = 0;
  while (*pos < size && text[*pos] >= '0' && text[*pos] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[*pos] - '0');
    // Tested before the multiplication, so v * 10 + digit can neither pass kMaxByteOffset nor
    // wrap.
    if (v > (kMaxByteOffset - digit) / 10) return false;
    v = v * 10 + digit;
    ++*pos;
  }
  if (*pos == start) return false;
  ByteRangeSkipBlanks(text, size, pos);
  *value = v;
  return true;
}

}  // namespace

// Blank text is an empty set. Blanks may stand around the numbers, but a trailing comma is corrupt
// because a number must follow it. Parsing goes into a local set, so bad text leaves out
// unchanged.
VelmoraError deserialize(const char* text, size_t size, multi_byterange* out) {
  if (!out || (!text && size)) return DAXERR_INVALID_ARG;
  multi_byterange parsed;
  size_t pos = 0;
  if (!ByteRangeSkipBlanks(text, size, &pos)) {
    out->clear();
    return DAX_OK;
  }
  for (;;) {
    uint64_t first = 0, last = 0;
    if (!ByteRangeReadNumber(text, size, &pos, &first)) return DAXERR_CORRUPT;
    if (pos >= size || text[pos] != '-') return DAXERR_CORRUPT;
    ++pos;
    if (!ByteRangeReadNumber(text, size, &pos, &last)) return DAXERR_CORRUPT;
    if (first > last) return DAXERR_CORRUPT;
    VelmoraError err = parsed.add(first, last);
    if (err) return err;
    // Reading the number also skipped the blanks after it, so pos is at the end or on a character
    // that must be a comma.
    if (pos == size) break;
    if (text[pos] != ',') return DAXERR_CORRUPT;
    ++pos;
  }
  return out->assign(parsed);
}

}  // namespace range
}  // namespace dax
