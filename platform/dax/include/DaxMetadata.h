#ifndef DAX_METADATA_H
#define DAX_METADATA_H

// Metadata of cached tracks and resources as the track storage keeps it,
// usable without the C++ runtime: a container of key/value texts, the
// hash that names a metadata set, and the serializer of containers.

#include "DaxArray.h"
#include "DaxString.h"
#include "DaxTypes.h"

namespace dax {
namespace metadata {

/// A 128-bit hash; text form 32 hexadecimal digits (either case read,
/// lower case written).
struct DAX_API Hash {
  uint8_t bytes[16];

  /// Reads size bytes of text form into *out: 0; 38 not exactly 32
  /// hexadecimal digits (out unchanged); 11 null arguments.
  static VelmoraError from_string(const char* text, size_t size, Hash* out);
  /// The text form into *out: 0 or 12.
  VelmoraError to_string(DaxString* out) const;
  bool operator==(const Hash& other) const;
};

/// Key/value texts with unique keys, in byte order of the keys. Not
/// thread-safe: the owner guards it. Limits: keys of 1 to 4096 bytes,
/// values up to 1 MiB, at most 65536 entries.
class DAX_API Container {
 public:
  Container() {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  /// Sets key to value (replacing it): 0; 11 empty, oversized or null; 17
  /// too many entries; 12.
  VelmoraError set(const char* key, const char* value);
  /// The value of key into *value: 0 or 118.
  VelmoraError get(const char* key, DaxString* value) const;
  /// Removes key: 0 or 118.
  VelmoraError remove(const char* key);
  uint32_t count() const { return m_entries.length(); }
  const char* key_at(uint32_t i) const { return m_entries[i].key.c_str(); }
  const char* value_at(uint32_t i) const { return m_entries[i].value.c_str(); }
  void clear() { m_entries.clear(); }
  /// Exchanges the entries of two containers; never fails.
  void swap(Container& other) { m_entries.swap(other.m_entries); }
  bool operator==(const Container& other) const;

 private:
  struct Entry {
    DaxString key;
    DaxString value;
  };
  /// Position of key, or where it would go (*found tells).
  uint32_t Find(const char* key, bool* found) const;
  DaxArray<Entry> m_entries;
};

}  // namespace metadata

namespace trackstorage {

/// The bytes the track storage keeps a metadata container in: "DXM1", a
/// 32-bit entry count, then per entry the key's and the value's 32-bit
/// length each followed by its bytes; numbers little endian; keys in
/// ascending order, unique.
struct DAX_API serializer {
  /// The bytes of container into *out (replaced): 0 or 12.
  static VelmoraError serialize(const metadata::Container& container, DaxArray<uint8_t>* out);
  /// Reads size bytes into *out (replaced): 0; 38 malformed (wrong magic,
  /// a count or length past the data or the limits, keys out of order or
  /// repeated, a NUL inside a text, bytes left over; out unchanged); 11; 12.
  static VelmoraError deserialize(const uint8_t* data, size_t size, metadata::Container* out);

  /// The text form of container (how clients of the track cache exchange
  /// metadata) into *out (replaced): entries "key=value" in key order,
  /// joined by "&", every byte but A-Z a-z 0-9 "-" "." "_" "~" written as
  /// "%XX" (RFC 3986 percent-encoding, upper-case digits); "" for no entry.
  /// 0 or 12.
  static VelmoraError serialize(const metadata::Container& container, DaxString* out);
  /// Reads size bytes of text form, entries in any order, "%xx" in either
  /// case, into *out (replaced): 0; 38 malformed (an entry without "=", an
  /// empty entry or key, a "%" without two hexadecimal digits, a NUL, a key
  /// twice, a key or value past the limits; out unchanged); 11; 12.
  static VelmoraError deserialize(const char* text, size_t size, metadata::Container* out);
};

}  // namespace trackstorage
}  // namespace dax

#endif  // DAX_METADATA_H
