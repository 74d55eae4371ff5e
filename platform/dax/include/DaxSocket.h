#ifndef DAX_SOCKET_H
#define DAX_SOCKET_H

// Socket addresses of the engine's remote-procedure connections and their
// URL form (docs/ddp.md): "<scheme>://<IPv4 address>:<port>" for TCP and
// "<scheme>://unix:<escaped absolute path>" for a local (AF_UNIX) stream
// socket; a query ("?PATH=...") after either is ignored.

#include "DaxString.h"
#include "DaxTypes.h"

/// Address families as the engine numbers them.
enum : uint32_t {
  DAX_SOCKET_FAMILY_INET = 3,    ///< IPv4, TCP.
  DAX_SOCKET_FAMILY_LOCAL = 16,  ///< AF_UNIX path.
};

/// Socket types as the engine numbers them.
enum : uint32_t {
  DAX_SOCKET_TYPE_TCP = 2,           ///< TCP stream.
  DAX_SOCKET_TYPE_LOCAL_STREAM = 3,  ///< AF_UNIX stream.
};

/// Longest AF_UNIX path, terminator not counted.
constexpr uint32_t kDaxSocketMaxPath = 107;

/// An IPv4 address, bytes in network order.
class DAX_API DaxIpAddr {
 public:
  DaxIpAddr() : m_bytes{0, 0, 0, 0} {}
  DaxIpAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : m_bytes{a, b, c, d} {}
  /// Reads a dotted quad ("127.0.0.1": four decimal numbers 0 to 255, at
  /// most three digits each): 0, or 11 and unchanged.
  VelmoraError parse(const char* text, size_t length);
  const uint8_t* bytes() const { return m_bytes; }
  /// The address in network byte order, as sockaddr_in wants it.
  uint32_t network_order() const;
  bool operator==(const DaxIpAddr& other) const;

 private:
  uint8_t m_bytes[4];
};

/// A TCP or AF_UNIX address.
class DAX_API DaxSockAddr {
 public:
  DaxSockAddr() : m_family(0), m_port(0), m_path{0} {}
  /// DAX_SOCKET_FAMILY_INET, DAX_SOCKET_FAMILY_LOCAL, or 0 when unset.
  uint32_t family() const { return m_family; }
  const DaxIpAddr& ip() const { return m_ip; }
  uint16_t port() const { return m_port; }
  /// The AF_UNIX path ("" for TCP).
  const char* path() const { return m_path; }
  void set_inet(const DaxIpAddr& ip, uint16_t port);
  /// 0, or 11 for a path that is not absolute, too long or empty.
  VelmoraError set_local(const char* path);
  /// "127.0.0.1:49720" or "unix:/run/ddp.sock" ("" when unset).
  VelmoraError toString(DaxString* out) const;

 private:
  uint32_t m_family;
  DaxIpAddr m_ip;
  uint16_t m_port;
  char m_path[kDaxSocketMaxPath + 1];
};

class DAX_API DaxSocket {
 public:
  /// Decodes the address part of a URL: 0; 11 for a URL without
  /// "<scheme>://", an address that is neither a dotted quad with a port
  /// (1 to 65535) nor "unix:" with an absolute path, or a path too long or
  /// holding an escaped zero byte. out stays as it was on failure.
  static VelmoraError DecodeURL(const char* url, DaxSockAddr* out);
};

#endif  // DAX_SOCKET_H
