/*
 * Reads one byte range with a single cursor that moves over the header text, and turns it into
 * first and last offsets against the body size; text it cannot use falls back to the whole body.
 */
#include "DaxHttpRange.h"

#include <strings.h>

namespace {

bool IsRangeBlank(char c) { return c == ' ' || c == '\t'; }

/// Reads a decimal of 1 to 19 digits at text[*pos]; false when there is none.
bool ReadRangeNumber(const std::string& text, size_t* pos, uint64_t* value) {
  size_t start = *pos;
  uint64_t v = 0;
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') {
    // Nineteen digits are at most 9999999999999999999, below 2^64, so v cannot overflow.
    if (*pos - start >= 19) return false;
    v = v * 10 + static_cast<uint64_t>(text[*pos] - '0');
    ++*pos;
  }
  *value = v;
  return *pos > start;
}

}  // namespace

DaxHttpRangeAnswer DaxHttpParseRange(const std::string& header, uint64_t size) {
  DaxHttpRangeAnswer whole;
  size_t pos = 0;
  while (pos < header.size() && IsRangeBlank(header[pos])) ++pos;
  if (header.size() - pos < 6 || strncasecmp(header.c_str() + pos, "bytes=", 6) != 0) return whole;
  pos += 6;
  while (pos < header.size() && IsRangeBlank(header[pos])) ++pos;
  bool suffix = false;
  uint64_t a = 0, b = 0;
  bool has_b = false;
  if (pos < header.size() && header[pos] == '-') {
    suffix = true;
    ++pos;
    if (!ReadRangeNumber(header, &pos, &b)) return whole;
  } else {
    if (!ReadRangeNumber(header, &pos, &a)) return whole;
    if (pos >= header.size() || header[pos] != '-') return whole;
    ++pos;
    // Twenty digits also give false, but pos then stops at the twentieth, so the leftover check
    // below returns whole.
    has_b = ReadRangeNumber(header, &pos, &b);
  }
  while (pos < header.size() && IsRangeBlank(header[pos])) ++pos;
  // A second range: the whole body is cheaper to send than multipart parts.
  if (pos < header.size()) return whole;
  DaxHttpRangeAnswer answer;
  if (suffix) {
    if (b == 0 || size == 0) {
      answer.kind = DaxHttpRangeAnswer::kUnsatisfiable;
      return answer;
    }
    answer.kind = DaxHttpRangeAnswer::kPartial;
    // With size 1000, b 200 gives 800 to 999, and b 5000 gives 0 to 999.
    answer.first = b >= size ? 0 : size - b;
    answer.last = size - 1;
    return answer;
  }
  if (has_b && b < a) return whole;  // invalid range: ignored
  // Also catches size 0, so size - 1 below cannot wrap.
  if (a >= size) {
    answer.kind = DaxHttpRangeAnswer::kUnsatisfiable;
    return answer;
  }
  answer.kind = DaxHttpRangeAnswer::kPartial;
  answer.first = a;
  answer.last = (!has_b || b >= size) ? size - 1 : b;
  return answer;
}
