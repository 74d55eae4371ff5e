// CefString: the web engine's string, UTF-16 inside, with conversion to and
// from UTF-8. All memory work is done by the exported C functions of
// cef_string_types.h, so a string made in a loaded library and one made in
// the executable can be freely exchanged.
#ifndef CEF_INCLUDE_INTERNAL_CEF_STRING_H_
#define CEF_INCLUDE_INTERNAL_CEF_STRING_H_

#include <cstring>
#include <ostream>
#include <string>

#include "include/internal/cef_string_types.h"

class CefString {
 public:
  // An empty string.
  CefString() {}
  // A deep copy of `other`.
  CefString(const CefString& other) { FromString(other.c_str(), other.length(), true); }
  // Takes over the buffer of `other`, which is left empty.
  CefString(CefString&& other) noexcept : string_(other.string_) { other.string_ = cef_string_t(); }
  // From UTF-8 text.
  CefString(const std::string& utf8) { FromString(utf8); }
  CefString(const char* utf8) { if (utf8) FromString(std::string(utf8)); }
  // From UTF-16 text.
  CefString(const std::u16string& utf16) { FromString16(utf16); }
  CefString(const char16* utf16) { if (utf16) FromString(utf16, std::char_traits<char16>::length(utf16), true); }
  // A deep copy of a C string structure (null gives the empty string).
  CefString(const cef_string_t* src) { if (src) FromString(src->str, src->length, true); }

  ~CefString() { clear(); }

  CefString& operator=(const CefString& other) {
    if (this != &other) FromString(other.c_str(), other.length(), true);
    return *this;
  }
  CefString& operator=(CefString&& other) noexcept {
    if (this != &other) {
      clear();
      string_ = other.string_;
      other.string_ = cef_string_t();
    }
    return *this;
  }
  CefString& operator=(const std::string& utf8) { FromString(utf8); return *this; }
  CefString& operator=(const char* utf8) { if (utf8) FromString(std::string(utf8)); else clear(); return *this; }
  CefString& operator=(const std::u16string& utf16) { FromString16(utf16); return *this; }
  CefString& operator=(const char16* utf16) { *this = CefString(utf16); return *this; }

  // The UTF-16 code units, zero-terminated; never null (the empty string
  // gives ""). Valid until the string changes.
  const char16* c_str() const { return string_.str ? string_.str : u""; }
  // Number of UTF-16 code units.
  size_t length() const { return string_.length; }
  size_t size() const { return string_.length; }
  bool empty() const { return string_.length == 0; }
  // Makes the string empty and frees its buffer.
  void clear() { cef_string_utf16_clear(&string_); }

  // Code-unit comparison: < 0, 0 or > 0.
  int compare(const CefString& other) const { return cef_string_utf16_cmp(&string_, &other.string_); }

  // The text as UTF-8; unpaired surrogates become U+FFFD.
  std::string ToString() const {
    cef_string_utf8_t out = {};
    cef_string_utf16_to_utf8(string_.str, string_.length, &out);
    std::string result(out.str ? out.str : "", out.length);
    cef_string_utf8_clear(&out);
    return result;
  }
  // The text as UTF-16.
  std::u16string ToString16() const { return std::u16string(c_str(), length()); }

  // Replaces the text with UTF-8 `utf8`; malformed sequences become U+FFFD.
  // Returns false when the input was not well-formed UTF-8.
  bool FromString(const std::string& utf8) {
    return cef_string_utf8_to_utf16(utf8.data(), utf8.size(), &string_) != 0;
  }
  // Replaces the text with UTF-16 `utf16`.
  bool FromString16(const std::u16string& utf16) { return FromString(utf16.data(), utf16.size(), true); }
  // Replaces the text with `len` code units at `src`; without `copy` the
  // string refers to `src`, which must outlive it.
  bool FromString(const char16* src, size_t len, bool copy) {
    if (len == 0) { clear(); return true; }
    return cef_string_utf16_set(src, len, &string_, copy ? 1 : 0) != 0;
  }
  // Replaces the text with ASCII `ascii`; other bytes become U+FFFD.
  bool FromASCII(const char* ascii) {
    return cef_string_ascii_to_utf16(ascii ? ascii : "", ascii ? std::strlen(ascii) : 0, &string_) != 0;
  }

  // Implicit conversions, as callers pass a CefString where text is taken.
  operator std::string() const { return ToString(); }
  operator std::u16string() const { return ToString16(); }

  // The C structure, for handing the string to C interfaces.
  const cef_string_t* GetStruct() const { return &string_; }
  cef_string_t* GetWritableStruct() { return &string_; }

  friend bool operator==(const CefString& a, const CefString& b) { return a.compare(b) == 0; }
  friend bool operator!=(const CefString& a, const CefString& b) { return a.compare(b) != 0; }
  friend bool operator<(const CefString& a, const CefString& b) { return a.compare(b) < 0; }
  friend bool operator<=(const CefString& a, const CefString& b) { return a.compare(b) <= 0; }
  friend bool operator>(const CefString& a, const CefString& b) { return a.compare(b) > 0; }
  friend bool operator>=(const CefString& a, const CefString& b) { return a.compare(b) >= 0; }

 private:
  cef_string_t string_ = {};
};

// Writes the text as UTF-8.
inline std::ostream& operator<<(std::ostream& out, const CefString& str) {
  return out << str.ToString();
}

#endif  // CEF_INCLUDE_INTERNAL_CEF_STRING_H_
