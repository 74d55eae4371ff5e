// The exported string functions: buffers on malloc/free, and the UTF-8 <->
// UTF-16 transcoding. Malformed input never loses the text around it: each bad
// sequence becomes U+FFFD and decoding resumes at the next byte that can start
// a character.
#include "include/internal/cef_string_types.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Counterparts of the std::malloc in SetString; the string keeps the pointer in `dtor`, so its
// buffer is released by the matching allocator.
void FreeUtf16(char16* str) { std::free(str); }
void FreeUtf8(char* str) { std::free(str); }

// With `copy`, the output owns a new zero-terminated buffer. Without it, the output borrows `src`
// and has no dtor, so `src` must outlive it. Returns 0 for a null output or a failed allocation;
// in the latter case the output is left empty.
template <typename Char, typename String>
int SetString(const Char* src, size_t src_len, String* output, int copy,
              void (*dtor)(Char*)) {
  if (!output) return 0;
  String previous = *output;
  *output = String();
  if (copy) {
    // An empty source allocates nothing and still succeeds, leaving a null `str` with length 0.
    if (src_len > 0) {
      Char* buffer = static_cast<Char*>(std::malloc((src_len + 1) * sizeof(Char)));
      if (!buffer) {
        if (previous.dtor) previous.dtor(previous.str);
        return 0;
      }
      std::memcpy(buffer, src, src_len * sizeof(Char));
      buffer[src_len] = 0;
      output->str = buffer;
      output->length = src_len;
      output->dtor = dtor;
    }
  } else {
    output->str = const_cast<Char*>(src);
    // A null source gets length 0 whatever `src_len` says.
    output->length = src ? src_len : 0;
  }
  // Freed only now: `src` may point into the old buffer.
  if (previous.dtor) previous.dtor(previous.str);
  return 1;
}

// Decodes one character of UTF-8 at `s[*i]`; on a malformed sequence returns
// U+FFFD and advances past its maximal valid prefix only.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t* i, bool* ok) {
  unsigned char b = s[*i];
  if (b < 0x80) {
    ++*i;
    return b;
  }
  size_t extra;
  char32_t cp;
  // The range allowed for the next byte. Only the first continuation byte can have a narrower one,
  // so the loop widens it again after each byte. Example: E2 82 AC starts with cp 0x2, becomes
  // 0x82 and then 0x20AC.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the error branch,
  // as do stray continuation bytes and F5 upwards.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    cp = b & 0x0F;
    // A lower second byte would encode a value below 0x800, which fits in two bytes.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no UTF-16 surrogates in UTF-8
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    cp = b & 0x07;
    // A lower second byte would encode a value below 0x10000, which fits in three bytes.
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Consuming the bad byte keeps the caller's loop moving.
    ++*i;
    *ok = false;
    return kReplacementCharacter;
  }
  size_t pos = *i + 1;
  for (size_t k = 0; k < extra; ++k, ++pos) {
    // The byte that does not fit is left for the next call: E2 82 41 yields one U+FFFD and then
    // "A". Input that ends inside a sequence takes the same path.
    if (pos >= n || s[pos] < low || s[pos] > high) {
      *i = pos;
      *ok = false;
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (s[pos] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  *i = pos;
  return cp;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves 0xF600, which
    // gives D83D and DE00.
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The lead byte shows the length and each later byte carries six bits, so U+20AC becomes E2 82 AC.
// Surrogates are not checked here; the caller replaces lone ones first.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

extern "C" {

int cef_string_utf16_set(const char16* src, size_t src_len,
                         cef_string_utf16_t* output, int copy) {
  return SetString(src, src_len, output, copy, &FreeUtf16);
}

int cef_string_utf8_set(const char* src, size_t src_len,
                        cef_string_utf8_t* output, int copy) {
  return SetString(src, src_len, output, copy, &FreeUtf8);
}

// A borrowed string has no dtor, so its text is not freed. Resetting the struct makes a second
// call free nothing.
void cef_string_utf16_clear(cef_string_utf16_t* str) {
  if (!str) return;
  if (str->dtor && str->str) str->dtor(str->str);
  *str = cef_string_utf16_t();
}

void cef_string_utf8_clear(cef_string_utf8_t* str) {
  if (!str) return;
  if (str->dtor && str->str) str->dtor(str->str);
  *str = cef_string_utf8_t();
}

// Compares code units, not characters, and treats a null string as empty. A prefix sorts first:
// "ab" against "abc" gives -1.
int cef_string_utf16_cmp(const cef_string_utf16_t* str1,
                         const cef_string_utf16_t* str2) {
  size_t len1 = str1 ? str1->length : 0;
  size_t len2 = str2 ? str2->length : 0;
  size_t common = len1 < len2 ? len1 : len2;
  for (size_t i = 0; i < common; ++i) {
    if (str1->str[i] != str2->str[i]) return str1->str[i] < str2->str[i] ? -1 : 1;
  }
  if (len1 == len2) return 0;
  return len1 < len2 ? -1 : 1;
}

// Malformed input also returns 0, but the output then still holds the whole text with its
// replacements.
int cef_string_utf8_to_utf16(const char* src, size_t src_len,
                             cef_string_utf16_t* output) {
  if (!output) return 0;
  std::u16string utf16;
  // Enough for any input, since no byte yields more than one unit; a four-byte character becomes
  // two.
  utf16.reserve(src_len);
  bool ok = true;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
  for (size_t i = 0; src && i < src_len;) AppendUtf16(DecodeUtf8(bytes, src_len, &i, &ok), &utf16);
  // The text is complete in a local buffer before the old output is freed, so `src` may point into
  // that output.
  if (!cef_string_utf16_set(utf16.data(), utf16.size(), output, 1)) return 0;
  return ok ? 1 : 0;
}

int cef_string_utf16_to_utf8(const char16* src, size_t src_len,
                             cef_string_utf8_t* output) {
  if (!output) return 0;
  std::string utf8;
  utf8.reserve(src_len);
  bool ok = true;
  for (size_t i = 0; src && i < src_len; ++i) {
    char32_t unit = src[i];
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high surrogate in last place fails the
    // length test and is replaced below.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < src_len &&
        src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (src[i + 1] - 0xDC00), &utf8);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only the lone half is replaced; the unit after it is examined in its own right.
      AppendUtf8(kReplacementCharacter, &utf8);
      ok = false;
    } else {
      AppendUtf8(unit, &utf8);
    }
  }
  if (!cef_string_utf8_set(utf8.data(), utf8.size(), output, 1)) return 0;
  return ok ? 1 : 0;
}

// Keeps one unit per byte, so the length is unchanged: the bytes C3 A9 become two U+FFFD and the
// result is 0.
int cef_string_ascii_to_utf16(const char* src, size_t src_len,
                              cef_string_utf16_t* output) {
  if (!output) return 0;
  std::u16string utf16(src_len, u'\0');
  bool ok = true;
  for (size_t i = 0; i < src_len; ++i) {
    unsigned char b = static_cast<unsigned char>(src[i]);
    if (b > 0x7F) ok = false;
    utf16[i] = b > 0x7F ? static_cast<char16_t>(kReplacementCharacter) : b;
  }
  if (!cef_string_utf16_set(utf16.data(), utf16.size(), output, 1)) return 0;
  return ok ? 1 : 0;
}

}  // extern "C"
