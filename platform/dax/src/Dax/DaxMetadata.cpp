/*
 * Keeps metadata as key and value texts sorted by key, and converts them to and from a binary and
 * a text form. Container::Find does a binary search that get, set and remove share, so set must
 * insert at the position Find returns to keep the order. The serializer walks the entries by
 * index, which makes its output sorted too. Both deserializers fill a local container through set
 * and swap it into the result only when the whole input was accepted, so a failure leaves the
 * caller's container as it was.
 */
#include "DaxMetadata.h"

#include <string.h>

namespace {

// Container::set enforces these limits, and the binary reader also checks them before it copies a
// text.
const size_t kMetadataMaxKey = 4096;
const size_t kMetadataMaxValue = 1u << 20;
const uint32_t kMetadataMaxEntries = 65536;
const char kMetadataMagic[4] = {'D', 'X', 'M', '1'};

int MetadataHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
VelmoraError AppendMetadataU32(DaxArray<uint8_t>* out, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  return out->append(b, 4);
}

bool ReadMetadataU32(const uint8_t* data, size_t size, size_t* pos, uint32_t* v) {
  // Comparing what is left avoids the overflow that *pos + 4 could have. It relies on *pos <=
  // size, which holds because the readers move *pos only after this kind of check.
  if (size - *pos < 4) return false;
  const uint8_t* p = data + *pos;
  *v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
       static_cast<uint32_t>(p[3]) << 24;
  *pos += 4;
  return true;
}

// A text of length bytes at *pos with no NUL inside.
bool ReadMetadataText(const uint8_t* data, size_t size, size_t* pos, uint32_t length, DaxString* out) {
  if (size - *pos < length) return false;
  // Entries are handled as C strings, so a NUL inside would silently cut the text short.
  if (memchr(data + *pos, 0, length)) return false;
  if (out->append(reinterpret_cast<const char*>(data + *pos), length) != DAX_OK) return false;
  *pos += length;
  return true;
}

// Everything else is escaped, including '&', '=' and '%', so a separator in the text form cannot
// be mistaken for part of a key or value.
bool MetadataTextPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte: "a b" becomes "a%20b", and a multi-byte UTF-8 character becomes one escape
// per byte.
VelmoraError AppendMetadataTextEscaped(DaxString* out, const char* text) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // The zero fill ends the string in both cases, after one character for a plain byte and after
    // three for an escaped one.
    char escaped[4] = {static_cast<char>(*p), 0, 0, 0};
    if (!MetadataTextPlain(*p)) {
      escaped[0] = '%';
      escaped[1] = kDigits[*p >> 4];
      escaped[2] = kDigits[*p & 15];
    }
    VelmoraError err = out->append(escaped);
    if (err) return err;
  }
  return DAX_OK;
}

// Decodes [begin, end) into *out: false on a bad escape or a NUL.
bool DecodeMetadataText(const char* begin, const char* end, DaxString* out) {
  for (const char* p = begin; p < end;) {
    const char* run = p;
    while (p < end && *p != '%') ++p;
    if (p > run && out->append(run, static_cast<size_t>(p - run)) != DAX_OK) return false;
    if (p == end) break;
    // An escape needs three characters, so a text ending in "%4" is refused before p[2] is read.
    if (end - p < 3) return false;
    int hi = MetadataHexDigit(p[1]), lo = MetadataHexDigit(p[2]);
    // Refuses %00 as well as characters that are not hex digits.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    char c = static_cast<char>(hi << 4 | lo);
    if (out->append(&c, 1) != DAX_OK) return false;
    p += 3;
  }
  return true;
}

}  // namespace

namespace dax {
namespace metadata {

// Takes exactly 32 hex digits in either case, without dashes. *out is assigned only after all of
// them have been read.
VelmoraError Hash::from_string(const char* text, size_t size, Hash* out) {
  if (!out || (!text && size)) return DAXERR_INVALID_ARG;
  if (size != 32) return DAXERR_CORRUPT;
  Hash h;
  for (int i = 0; i < 16; ++i) {
    int hi = MetadataHexDigit(text[2 * i]), lo = MetadataHexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return DAXERR_CORRUPT;
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = h;
  return DAX_OK;
}

// Writes lower-case digits, which from_string reads back to the same bytes.
VelmoraError Hash::to_string(DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  static const char kDigits[] = "0123456789abcdef";
  char text[33];
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  text[32] = '\0';
  return out->assign(text);
}

bool Hash::operator==(const Hash& other) const { return memcmp(bytes, other.bytes, sizeof bytes) == 0; }

// Returns the index of key, or the index where it belongs if *found is false. With keys a, c, e
// and a search for d: mid 1 is smaller, so lo becomes 2; mid 2 is greater, so hi becomes 2; the
// result is 2, between c and e.
uint32_t Container::Find(const char* key, bool* found) const {
  uint32_t lo = 0, hi = m_entries.length();
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = m_entries[mid].key.cmp(key);
    if (c == 0) {
      *found = true;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = false;
  return lo;
}

// Replaces the value of an existing key in place, or inserts a new entry at its sorted position.
// An empty value is allowed, an empty key is not.
VelmoraError Container::set(const char* key, const char* value) {
  if (!key || !value) return DAXERR_INVALID_ARG;
  size_t key_length = strlen(key), value_length = strlen(value);
  if (key_length == 0 || key_length > kMetadataMaxKey || value_length > kMetadataMaxValue) return DAXERR_INVALID_ARG;
  bool found = false;
  uint32_t at = Find(key, &found);
  if (found) return m_entries[at].value.assign(value);
  if (m_entries.length() >= kMetadataMaxEntries) return DAXERR_INVALID_REQUEST;
  // Both texts are copied before the array grows, so a failed copy leaves the entries untouched.
  DaxString k, v;
  if (k.assign(key) || v.assign(value)) return DAXERR_OUT_OF_MEMORY;
  uint32_t n = m_entries.length();
  if (m_entries.resize(n + 1) != DAX_OK) return DAXERR_OUT_OF_MEMORY;
  // Move the tail up by swapping: entries own their texts.
  for (uint32_t i = n; i > at; --i) {
    // With n = 3 and at = 1 this swaps 3 with 2, then 2 with 1, which brings the new blank entry
    // down to slot 1.
    m_entries[i].key.swap(m_entries[i - 1].key);
    m_entries[i].value.swap(m_entries[i - 1].value);
  }
  m_entries[at].key.swap(k);
  m_entries[at].value.swap(v);
  return DAX_OK;
}

VelmoraError Container::get(const char* key, DaxString* value) const {
  if (!key || !value) return DAXERR_INVALID_ARG;
  bool found = false;
  uint32_t at = Find(key, &found);
  if (!found) return DAXERR_NOT_FOUND;
  return value->assign(m_entries[at].value);
}

VelmoraError Container::remove(const char* key) {
  if (!key) return DAXERR_INVALID_ARG;
  bool found = false;
  uint32_t at = Find(key, &found);
  if (!found) return DAXERR_NOT_FOUND;
  m_entries.remove(at, 1);
  return DAX_OK;
}

// Both sides are sorted, so comparing index by index is enough and the order of the set calls does
// not matter.
bool Container::operator==(const Container& other) const {
  if (count() != other.count()) return false;
  for (uint32_t i = 0; i < count(); ++i)
    if (m_entries[i].key.cmp(other.m_entries[i].key) || m_entries[i].value.cmp(other.m_entries[i].value))
      return false;
  return true;
}

}  // namespace metadata

namespace trackstorage {

// Layout: magic, entry count, then for each entry key length, key, value length, value. One entry
// "a" with value "b" takes 4 + 4 + 5 + 5 = 18 bytes. *out changes only on success.
VelmoraError serializer::serialize(const metadata::Container& container, DaxArray<uint8_t>* out) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxArray<uint8_t> bytes;
  VelmoraError err = bytes.append(reinterpret_cast<const uint8_t*>(kMetadataMagic), 4);
  if (!err) err = AppendMetadataU32(&bytes, container.count());
  for (uint32_t i = 0; !err && i < container.count(); ++i) {
    uint32_t kl = static_cast<uint32_t>(strlen(container.key_at(i)));
    uint32_t vl = static_cast<uint32_t>(strlen(container.value_at(i)));
    err = AppendMetadataU32(&bytes, kl);
    if (!err) err = bytes.append(reinterpret_cast<const uint8_t*>(container.key_at(i)), kl);
    if (!err) err = AppendMetadataU32(&bytes, vl);
    if (!err) err = bytes.append(reinterpret_cast<const uint8_t*>(container.value_at(i)), vl);
  }
  if (!err) out->swap(bytes);
  return err;
}

VelmoraError serializer::deserialize(const uint8_t* data, size_t size, metadata::Container* out) {
  if (!out || (!data && size)) return DAXERR_INVALID_ARG;
  if (size < 8 || memcmp(data, kMetadataMagic, 4) != 0) return DAXERR_CORRUPT;
  size_t pos = 4;
  uint32_t count = 0;
  // Cannot fail, since size is at least 8 here.
  ReadMetadataU32(data, size, &pos, &count);
  // Each entry takes at least 9 bytes: a count past the data is a lie.
  if (count > kMetadataMaxEntries || count > (size - pos) / 9) return DAXERR_CORRUPT;
  metadata::Container parsed;
  DaxString previous;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kl = 0, vl = 0;
    DaxString key, value;
    if (!ReadMetadataU32(data, size, &pos, &kl) || kl == 0 || kl > kMetadataMaxKey ||
        !ReadMetadataText(data, size, &pos, kl, &key))
      return DAXERR_CORRUPT;
    if (!ReadMetadataU32(data, size, &pos, &vl) || vl > kMetadataMaxValue ||
        !ReadMetadataText(data, size, &pos, vl, &value))
      return DAXERR_CORRUPT;
    // Keys must rise strictly, as serialize writes them; this also refuses duplicates, which set
    // would otherwise merge.
    if (i > 0 && previous.cmp(key) >= 0) return DAXERR_CORRUPT;
    VelmoraError err = parsed.set(key.c_str(), value.c_str());
    // Running out of memory is reported as such, while any other refusal by set means the data is
    // bad.
    if (err) return err == DAXERR_OUT_OF_MEMORY ? err : DAXERR_CORRUPT;
    previous.swap(key);
  }
  // Bytes after the last entry make the whole input invalid.
  if (pos != size) return DAXERR_CORRUPT;
  out->swap(parsed);
  return DAX_OK;
}

// Writes "key=value" pairs joined by '&', with keys and values escaped.
VelmoraError serializer::serialize(const metadata::Container& container, DaxString* out) {
  if (!out) return DAXERR_INVALID_ARG;
  DaxString text;
  VelmoraError err = text.assign("");
  for (uint32_t i = 0; !err && i < container.count(); ++i) {
    if (i > 0) err = text.append("&");
    if (!err) err = AppendMetadataTextEscaped(&text, container.key_at(i));
    if (!err) err = text.append("=");
    if (!err) err = AppendMetadataTextEscaped(&text, container.value_at(i));
  }
  if (err) return DAXERR_OUT_OF_MEMORY;
  out->swap(text);
  return DAX_OK;
}

// Unlike the binary form, entries may come in any order. Size 0 gives an empty container.
VelmoraError serializer::deserialize(const char* text, size_t size, metadata::Container* out) {
  if (!out || (!text && size)) return DAXERR_INVALID_ARG;
  metadata::Container parsed;
  const char* end = text + size;
  for (const char* entry = text; size;) {
    const char* next = static_cast<const char*>(memchr(entry, '&', static_cast<size_t>(end - entry)));
    if (!next) next = end;
    const char* equals = static_cast<const char*>(memchr(entry, '=', static_cast<size_t>(next - entry)));
    // "a=" is an entry with an empty value, while "a" and "=b" are refused. A trailing '&' is
    // refused too, because it leaves an empty last entry. Only the first '=' separates, so "a=b=c"
    // has the value "b=c".
    if (!equals || equals == entry) return DAXERR_CORRUPT;
    DaxString key, value, known;
    if (!DecodeMetadataText(entry, equals, &key) || !DecodeMetadataText(equals + 1, next, &value) || key.empty())
      return DAXERR_CORRUPT;
    // Without this check, set would let a repeated key overwrite the earlier value.
    if (parsed.get(key.c_str(), &known) == DAX_OK) return DAXERR_CORRUPT;
    VelmoraError err = parsed.set(key.c_str(), value.c_str());
    if (err) return err == DAXERR_OUT_OF_MEMORY ? err : DAXERR_CORRUPT;
    if (next == end) break;
    entry = next + 1;
  }
  out->swap(parsed);
  return DAX_OK;
}

}  // namespace trackstorage
}  // namespace dax
