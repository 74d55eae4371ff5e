#ifndef DAX_STRING_H
#define DAX_STRING_H

#include <stdarg.h>

#include "DaxTypes.h"

class DaxCharArray;

/// Character sets of DaxString::assign with a byte count.
enum DaxCharset : int {
  DAX_CHARSET_UTF8 = 2,     ///< UTF-8 bytes, copied as they are.
  DAX_CHARSET_UTF16LE = 3,  ///< UTF-16 code units, little endian.
  DAX_CHARSET_UTF16BE = 4,  ///< UTF-16 code units, big endian.
};

/// The engine's text: a NUL-terminated UTF-8 buffer owned by the object, with
/// the comparisons, number parsing, escaping and URL operations plug-ins use.
///
/// Operations that may allocate return a VelmoraError (12 when memory runs out)
/// and leave the text unchanged on failure. A DaxString is not copyable (a copy
/// could not report its failure); use assign. Not thread-safe: the owner
/// guards it.
///
/// URLs have the form "scheme://rest?key=value&key=value??option=value&...";
/// the scheme is a run of letters, digits, '+', '-' and '.' at the start. The
/// engine's option part starts at the first "??" and is not part of the
/// query: the parameter operations read and change only the query (new
/// parameters go in front of the option part), get_url_option reads options. Parameter values
/// are stored escaped (see url_escape) and read back unescaped. A URL served
/// by another process carries its DDP address in front and the local URL in
/// the parameter "PATH", as in "ddp://host:port?PATH=iap%3A%2F%2Fdevice".
class DAX_API DaxString {
 public:
  /// An empty text.
  DaxString();
  /// Frees the buffer.
  ~DaxString();
  DaxString(const DaxString&) = delete;
  DaxString& operator=(const DaxString&) = delete;

  /// The text; never null ("" when empty). Valid until the next change.
  const char* c_str() const { return m_text ? m_text : ""; }
  /// Length in bytes without the terminator.
  uint32_t length() const { return m_length; }
  /// True when the text is empty.
  bool empty() const { return m_length == 0; }

  /// Copies a NUL-terminated text; null gives the empty text and frees the
  /// buffer (an empty text assigned keeps it).
  VelmoraError assign(const char* text);
  /// Copies byte_count bytes in the given character set (UTF-16 is converted
  /// to UTF-8, a terminating NUL unit ends the text early). Bad UTF-16 (an odd
  /// byte count, lone surrogates) becomes U+FFFD; 11 for an unknown charset.
  VelmoraError assign(const void* bytes, size_t byte_count, int charset);
  /// Copies another string.
  VelmoraError assign(const DaxString& other);
  /// Appends a NUL-terminated text.
  VelmoraError append(const char* text);
  /// Appends count bytes.
  VelmoraError append(const char* text, size_t count);
  /// Replaces the text by the printf-style formatted one.
  VelmoraError format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// As format, with a va_list.
  VelmoraError vformat(const char* fmt, va_list args);
  /// Makes the text empty and frees the buffer.
  void clear();
  /// Exchanges the texts of two strings; never fails.
  void swap(DaxString& other);

  /// Byte-wise comparison: negative, 0 or positive. Null compares as "".
  int cmp(const char* other) const;
  /// Byte-wise comparison with another string.
  int cmp(const DaxString& other) const { return cmp(other.c_str()); }
  /// Compares at most n bytes.
  int cmpn(const char* other, size_t n) const;
  /// Comparison ignoring ASCII case.
  int cmpi(const char* other) const;
  /// Position of the first occurrence of needle at or after start, or -1.
  int32_t find(const char* needle, uint32_t start = 0) const;
  /// Stores count bytes from pos in *out (clipped to the text; 11 when out is null).
  VelmoraError substr(DaxString* out, uint32_t pos, uint32_t count) const;

  /// Signed decimal after leading blanks, stopping at the first non-digit;
  /// 0 for text without digits; saturates at the 32-bit range.
  int32_t atoi() const;
  /// Unsigned decimal after leading blanks and an optional '+'; 0 for text
  /// without digits; saturates at 0xFFFFFFFF.
  uint32_t atou32() const;
  /// Unsigned 64-bit decimal as atou32; 0 for the empty text.
  uint64_t atou64() const;

  /// Replaces & < > " ' by their XML entities.
  VelmoraError xml_escape();
  /// Stores the base64 form (RFC 4648 alphabet, with padding) of count
  /// bytes in *out: 0, 11 for a null output (or null bytes with a count), 12.
  static VelmoraError base64_encode(const void* bytes, size_t count, DaxString* out);
  /// Decodes base64 text of length bytes into *out, replacing its bytes.
  /// Blanks, tabs and line breaks between the characters are skipped (a
  /// value may come wrapped in an XML document); any other character
  /// outside the alphabet, padding that is missing, misplaced or too long,
  /// and nonzero unused bits give 38. 11 for null arguments, 12. On failure
  /// *out is empty.
  static VelmoraError base64_decode(const char* text, size_t length, DaxCharArray* out);
  /// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~
  VelmoraError url_escape();
  /// Decodes %XX sequences; a malformed sequence stays as it is.
  VelmoraError url_unescape();

  /// Keeps only the scheme ("iap" of "iap://x"); empty when there is no "://".
  VelmoraError url_protocol();
  /// Removes "scheme://" from the front; a text without scheme stays.
  VelmoraError remove_protocol();
  /// Removes the query: everything from the first '?'.
  VelmoraError remove_url_parameters();
  /// Reads the first value of key into *value, unescaped: 0, 118 when absent,
  /// 11 when key or value is null.
  VelmoraError get_url_parameter(const char* key, DaxString* value) const;
  /// Reads the first value of key in the option part (after the first "??"),
  /// unescaped: 0, 118 when absent, 11 when key or value is null.
  VelmoraError get_url_option(const char* key, DaxString* value) const;
  /// Reads a parameter as signed decimal (atoi rules): 0 or 118.
  VelmoraError get_url_parameter_int(const char* key, int32_t* value) const;
  /// Reads a parameter as unsigned decimal (atou32 rules): 0 or 118.
  VelmoraError get_url_parameter_uint(const char* key, uint32_t* value) const;
  /// Sets key to value: replaces the first occurrence in place (removing any
  /// later ones) or appends the parameter.
  VelmoraError set_url_parameter(const char* key, const char* value);
  /// Sets key to a signed decimal.
  VelmoraError set_url_parameter_int(const char* key, int32_t value);
  /// Sets key to an unsigned decimal.
  VelmoraError set_url_parameter_uint(const char* key, uint32_t value);
  /// Appends key=value even when key is already present.
  VelmoraError append_url_parameter(const char* key, const char* value);
  /// Removes every occurrence of key: 0, or 118 when there was none.
  VelmoraError remove_url_parameter(const char* key);
  /// Moves the DDP address part of a URL into *ddp: a URL with a "PATH"
  /// parameter becomes that parameter's value and *ddp its address part
  /// ("scheme://host:port"); any other URL stays and *ddp becomes empty.
  VelmoraError remove_ddp(DaxString* ddp);
  /// Appends path as the DDP path of this address ("PATH" parameter).
  VelmoraError append_ddp_path(const char* path);
  /// Stores path component n (0 first) of the URL, after the scheme and
  /// before the query, in *out: 0, or 118 when there are fewer components.
  VelmoraError path(uint32_t n, DaxString* out) const;
  /// Appends a path component, with one '/' between, in front of any query.
  VelmoraError append_path(const char* component);
  /// True for a path beginning with '/' or a URL with a scheme.
  bool is_absolute() const;

 private:
  VelmoraError reserve(size_t length);
  VelmoraError replace_range(uint32_t pos, uint32_t count, const char* text, size_t text_length);

  char* m_text;
  uint32_t m_length;
  uint32_t m_capacity;
};

#endif  // DAX_STRING_H
