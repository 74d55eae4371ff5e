/*
 * Turns text into socket addresses and back. DecodeURL skips the scheme, takes the text up to the
 * first '?' or '#', and reads it either as "unix:" plus a percent-encoded path or as a dotted IPv4
 * address with a port. It fills a local DaxSockAddr through set_local or set_inet and copies that
 * to the caller last, so an error leaves the caller's address as it was.
 */
#include "DaxSocket.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Returns -1 for anything but a hex digit, so the caller can test both digits of an escape before
// combining them.
int SocketUrlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

VelmoraError DaxIpAddr::parse(const char* text, size_t length) {
  if (!text) return DAXERR_INVALID_ARG;
  // Parsed into a local array so that a refused text leaves m_bytes unchanged.
  uint8_t bytes[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return DAXERR_INVALID_ARG;
      ++at;
    }
    uint32_t value = 0;
    size_t digits = 0;
    // Reads up to four digits although three is the limit: the fourth makes "1234" fail the digit
    // check below, and stopping there keeps value at 9999 or less. Leading zeros stay decimal, so
    // "010" is 10.
    while (at < length && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return DAXERR_INVALID_ARG;
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (at != length) return DAXERR_INVALID_ARG;
  memcpy(m_bytes, bytes, 4);
  return DAX_OK;
}

uint32_t DaxIpAddr::network_order() const {
  uint32_t value = 0;
  memcpy(&value, m_bytes, 4);
  return value;
}

bool DaxIpAddr::operator==(const DaxIpAddr& other) const { return memcmp(m_bytes, other.m_bytes, 4) == 0; }

void DaxSockAddr::set_inet(const DaxIpAddr& ip, uint16_t port) {
  m_family = DAX_SOCKET_FAMILY_INET;
  m_ip = ip;
  m_port = port;
  m_path[0] = 0;
}

VelmoraError DaxSockAddr::set_local(const char* path) {
  // Only absolute paths are accepted; a refused path leaves the address as it was.
  if (!path || path[0] != '/') return DAXERR_INVALID_ARG;
  size_t length = strlen(path);
  if (length > kDaxSocketMaxPath) return DAXERR_INVALID_ARG;
  m_family = DAX_SOCKET_FAMILY_LOCAL;
  m_ip = DaxIpAddr();
  m_port = 0;
  // The extra byte is the terminator, which toString relies on when it prints m_path.
  memcpy(m_path, path, length + 1);
  return DAX_OK;
}

VelmoraError DaxSockAddr::toString(DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  if (m_family == DAX_SOCKET_FAMILY_INET) {
    const uint8_t* b = m_ip.bytes();
    return out->format("%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], m_port);
  }
  if (m_family == DAX_SOCKET_FAMILY_LOCAL) return out->format("unix:%s", m_path);
  out->clear();
  return DAX_OK;
}

VelmoraError DaxSocket::DecodeURL(const char* url, DaxSockAddr* out) {
  if (!url || !out) return DAXERR_INVALID_ARG;
  const char* scheme_end = strstr(url, "://");
  if (!scheme_end || scheme_end == url) return DAXERR_INVALID_ARG;
  for (const char* p = url; p < scheme_end; ++p)
    if (!IsSchemeChar(*p)) return DAXERR_INVALID_ARG;
  const char* begin = scheme_end + 3;
  const char* end = begin;
  while (*end && *end != '?' && *end != '#') ++end;
  size_t length = static_cast<size_t>(end - begin);
  static const char kLocal[] = "unix:";
  DaxSockAddr decoded;
  if (length >= 5 && strncmp(begin, kLocal, 5) == 0) {
    char path[kDaxSocketMaxPath + 1];
    size_t used = 0;
    for (const char* p = begin + 5; p < end; ++p) {
      char c = *p;
      if (c == '%') {
        // The escape's two digits must lie before end, so "%2" just ahead of a '?' is refused
        // rather than read into the query.
        if (end - p < 3) return DAXERR_INVALID_ARG;
        int high = SocketUrlHexValue(p[1]);
        int low = SocketUrlHexValue(p[2]);
        if (high < 0 || low < 0) return DAXERR_INVALID_ARG;
        // For example "%2F" gives 2 * 16 + 15 = 47, a '/'.
        c = static_cast<char>(high * 16 + low);
        // An encoded NUL would end the path early, because set_local measures it with strlen.
        if (c == 0) return DAXERR_INVALID_ARG;
        p += 2;
      }
      // Leaves the last element of path free for the terminator written after the loop.
      if (used >= kDaxSocketMaxPath) return DAXERR_INVALID_ARG;
      path[used++] = c;
    }
    path[used] = 0;
    VelmoraError err = decoded.set_local(path);
    if (err) return err;
    *out = decoded;
    return DAX_OK;
  }
  // The search stays within the address part, so a ':' in the query is not taken for the port
  // separator.
  const char* colon = static_cast<const char*>(memchr(begin, ':', length));
  if (!colon) return DAXERR_INVALID_ARG;
  DaxIpAddr ip;
  VelmoraError err = ip.parse(begin, static_cast<size_t>(colon - begin));
  if (err) return err;
  uint32_t port = 0;
  const char* p = colon + 1;
  // Five digits at most keep port at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (p == end || end - p > 5) return DAXERR_INVALID_ARG;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return DAXERR_INVALID_ARG;
    port = port * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (port == 0 || port > 65535) return DAXERR_INVALID_ARG;
  decoded.set_inet(ip, static_cast<uint16_t>(port));
  *out = decoded;
  return DAX_OK;
}
