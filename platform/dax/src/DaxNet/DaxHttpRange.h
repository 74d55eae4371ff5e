#ifndef DAX_HTTP_RANGE_H
#define DAX_HTTP_RANGE_H

#include <stdint.h>

#include <string>

/// How a GET with a Range header is answered (RFC 7233).
struct DaxHttpRangeAnswer {
  enum Kind {
    kWhole,          ///< 200 with the whole body: no range, one the server ignores, or several
    kPartial,        ///< 206 with bytes first..last
    kUnsatisfiable,  ///< 416 with "Content-Range: bytes */size"
  };
  Kind kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;  ///< inclusive
};

/// Reads a Range header value for a body of size bytes. Forms: "bytes=a-b",
/// "bytes=a-", "bytes=-n"; a syntax error or another unit is ignored (kWhole,
/// as RFC 7233 lets a server do), several ranges give kWhole, a range that
/// starts past the end (or a suffix of 0) kUnsatisfiable; b past the end is
/// cut to the last byte. Numbers with more than 19 digits are syntax errors.
DaxHttpRangeAnswer DaxHttpParseRange(const std::string& header, uint64_t size);

#endif  // DAX_HTTP_RANGE_H
