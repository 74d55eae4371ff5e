/*
 * Holds a growable, zero-terminated byte string and edits URLs in place. Edits end in
 * replace_range, which clamps the range, calls reserve for room and moves the tail, or in swap,
 * which takes over a finished temporary. Operations with several steps build such a temporary
 * first, so a failed allocation leaves the original text intact. The URL methods share SchemeEnd,
 * FindQuery and FindParameter, whose results point into the buffer and become stale once it
 * changes. An empty string may have no buffer, so m_text can be null while m_length is 0.
 */
#include "DaxString.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

namespace {

// Texts longer than this are refused: lengths are kept in 32 bits and a
// terminator and some growth room must still fit.
constexpr size_t kMaxLength = 0x7FFFFFF0u;

// These are the characters url_escape leaves as they are; every other byte is encoded.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does nothing but keep the earlier error when err is already set, so a caller can test once after
// several calls. The caller must pass no surrogates, since they are not checked here. For example
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(DaxString& out, uint32_t cp, VelmoraError& err) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (!err) err = out.append(buf, n);
}

// Position of the "://" that ends the URL's scheme, or -1: the scheme is a
// non-empty run of letters, digits, '+', '-' and '.' at the very start, so
// that a "://" inside a parameter value is never taken for one.
int32_t SchemeEnd(const char* text, uint32_t length) {
  uint32_t i = 0;
  while (i < length && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                        text[i] == '.'))
    ++i;
  // The length test comes first so that memcmp stays inside the text when fewer than three
  // characters follow the scheme.
  if (i == 0 || i + 3 > length || memcmp(text + i, "://", 3) != 0) return -1;
  return static_cast<int32_t>(i);
}

// The query of a URL: [begin, end) of the text after the first '?' and
// before the engine's option part, which starts at the first "??" and is not
// part of the query. has_mark tells whether a '?' opens the query (without
// one, begin and end are where the query would be inserted).
struct Query {
  const char* begin;
  const char* end;
  bool has_mark;
};

const char* FindOptionPart(const char* text, uint32_t length) {
  const char* opts = static_cast<const char*>(memmem(text, length, "??", 2));
  return opts ? opts : text + length;
}

Query FindQuery(const char* text, uint32_t length) {
  const char* opts = FindOptionPart(text, length);
  const char* q = static_cast<const char*>(memchr(text, '?', static_cast<size_t>(opts - text)));
  if (!q) return {opts, opts, false};
  return {q + 1, opts, true};
}

// Finds the parameter key in the query: sets [param, param_end) to the whole
// "key=value" and value to its value part. Returns false when absent.
bool FindParameter(Query q, const char* key, const char** param, const char** param_end,
                   const char** value) {
  // Names are compared byte by byte, with case and without decoding escapes, and the first match
  // wins. A parameter without '=' matches too and gets an empty value at its end.
  size_t key_length = strlen(key);
  const char* p = q.begin;
  while (p < q.end) {
    const char* amp = static_cast<const char*>(memchr(p, '&', q.end - p));
    const char* e = amp ? amp : q.end;
    const char* eq = static_cast<const char*>(memchr(p, '=', e - p));
    const char* name_end = eq ? eq : e;
    if (static_cast<size_t>(name_end - p) == key_length && memcmp(p, key, key_length) == 0) {
      *param = p;
      *param_end = e;
      *value = eq ? eq + 1 : e;
      return true;
    }
    // After the last parameter this lands one past q.end, which ends the loop.
    p = e + 1;
  }
  return false;
}

}  // namespace

DaxString::DaxString() : m_text(nullptr), m_length(0), m_capacity(0) {}

DaxString::~DaxString() { delete[] m_text; }

// Ensures room for length characters plus the terminator, which is why capacity must be strictly
// greater than length. Sizes are powers of two from 16: length 15 fits in 16, length 16 needs 32.
// Existing text is kept, and a failure changes nothing.
VelmoraError DaxString::reserve(size_t length) {
  if (length > kMaxLength) return DAXERR_OUT_OF_MEMORY;
  if (m_text && length < m_capacity) return DAX_OK;
  size_t capacity = 16;
  while (capacity <= length) capacity *= 2;
  // The non-throwing operator new, so that a program's own allocation
  // operators see (and may fail) every growth.
  char* grown = new (std::nothrow) char[capacity];
  if (!grown) return DAXERR_OUT_OF_MEMORY;
  if (m_text) {
    // The extra byte carries the terminator over.
    memcpy(grown, m_text, static_cast<size_t>(m_length) + 1);
    delete[] m_text;
  } else {
    // A first buffer starts as a valid empty string, matching m_length, which is 0 here.
    grown[0] = '\0';
  }
  m_text = grown;
  m_capacity = static_cast<uint32_t>(capacity);
  return DAX_OK;
}

// Replaces count characters at pos with text; insertion, removal and assignment are all expressed
// through it. Out-of-range positions are clamped, so passing m_length as count means "to the end".
// For "abcdef", pos 1, count 2 and text "XYZ" give "aXYZdef".
VelmoraError DaxString::replace_range(uint32_t pos, uint32_t count, const char* text, size_t text_length) {
  if (pos > m_length) pos = m_length;
  // Written as a subtraction because pos + count could wrap around in 32 bits.
  if (count > m_length - pos) count = m_length - pos;
  size_t new_length = static_cast<size_t>(m_length) - count + text_length;
  // text may point into our own buffer: copy it before the buffer moves.
  char* copy = nullptr;
  // The copy is needed even when the buffer stays where it is, since the memmove below may
  // overwrite the source.
  if (text_length && m_text && text >= m_text && text < m_text + m_capacity) {
    copy = static_cast<char*>(malloc(text_length));
    if (!copy) return DAXERR_OUT_OF_MEMORY;
    memcpy(copy, text, text_length);
    text = copy;
  }
  VelmoraError err = reserve(new_length);
  if (err) {
    free(copy);
    return err;
  }
  // The tail moves before the new text is written, or a longer replacement would overwrite it. The
  // two areas may overlap, hence memmove.
  memmove(m_text + pos + text_length, m_text + pos + count, m_length - pos - count);
  if (text_length) memcpy(m_text + pos, text, text_length);
  m_length = static_cast<uint32_t>(new_length);
  m_text[m_length] = '\0';
  free(copy);
  return DAX_OK;
}

VelmoraError DaxString::assign(const char* text) {
  if (!text) {
    // No text: empty, and no buffer kept.
    clear();
    return DAX_OK;
  }
  return replace_range(0, m_length, text, strlen(text));
}

// Converts from the given charset to UTF-8. UTF-8 input is copied unchecked with its full byte
// count, while UTF-16 input stops at the first zero unit.
VelmoraError DaxString::assign(const void* bytes, size_t byte_count, int charset) {
  if (!bytes && byte_count) return DAXERR_INVALID_ARG;
  if (charset == DAX_CHARSET_UTF8) {
    return replace_range(0, m_length, static_cast<const char*>(bytes), byte_count);
  }
  if (charset != DAX_CHARSET_UTF16LE && charset != DAX_CHARSET_UTF16BE) return DAXERR_INVALID_ARG;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  bool little = charset == DAX_CHARSET_UTF16LE;
  size_t units = byte_count / 2;
  auto unit_at = [&](size_t i) -> uint32_t {
    return little ? (b[2 * i] | (b[2 * i + 1] << 8)) : ((b[2 * i] << 8) | b[2 * i + 1]);
  };
  DaxString out;
  VelmoraError err = DAX_OK;
  for (size_t i = 0; i < units && !err; ++i) {
    uint32_t u = unit_at(i);
    if (u == 0) break;
    // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The bound on i keeps unit_at from reading past the last whole unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), err);
        // Skips the low surrogate, which has been used; the loop steps over the high one.
        ++i;
        continue;
      }
    }
    // A surrogate without its partner cannot be written in UTF-8, so U+FFFD replaces it.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u, err);
  }
  // A leftover odd byte is half a unit and also becomes U+FFFD, unless the last whole unit was the
  // terminator.
  if (!err && (byte_count & 1) && (units == 0 || unit_at(units - 1) != 0)) AppendUtf8(out, 0xFFFD, err);
  if (err) return err;
  swap(out);
  return DAX_OK;
}

VelmoraError DaxString::assign(const DaxString& other) {
  if (&other == this) return DAX_OK;
  return replace_range(0, m_length, other.c_str(), other.m_length);
}

VelmoraError DaxString::append(const char* text) {
  if (!text) return DAX_OK;
  return replace_range(m_length, 0, text, strlen(text));
}

VelmoraError DaxString::append(const char* text, size_t count) {
  if (!text && count) return DAXERR_INVALID_ARG;
  return replace_range(m_length, 0, text, count);
}

VelmoraError DaxString::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  VelmoraError err = vformat(fmt, args);
  va_end(args);
  return err;
}

VelmoraError DaxString::vformat(const char* fmt, va_list args) {
  if (!fmt) return DAXERR_INVALID_ARG;
  va_list measure;
  // Measuring consumes an argument list, so it runs on a copy and args stays usable for the real
  // formatting.
  va_copy(measure, args);
  int needed = vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (needed < 0) return DAXERR_INVALID_ARG;
  // Formatted into a separate buffer because an argument may point to this string's own text.
  char* text = static_cast<char*>(malloc(static_cast<size_t>(needed) + 1));
  if (!text) return DAXERR_OUT_OF_MEMORY;
  vsnprintf(text, static_cast<size_t>(needed) + 1, fmt, args);
  VelmoraError err = replace_range(0, m_length, text, static_cast<size_t>(needed));
  free(text);
  return err;
}

// Frees the buffer as well, so m_text is null afterwards; replacing the text with "" would keep
// it.
void DaxString::clear() {
  delete[] m_text;
  m_text = nullptr;
  m_length = m_capacity = 0;
}

// Only exchanges the three fields, so it cannot fail. That makes it fit for the last step of an
// operation.
void DaxString::swap(DaxString& other) {
  char* t = m_text;
  m_text = other.m_text;
  other.m_text = t;
  uint32_t v = m_length;
  m_length = other.m_length;
  other.m_length = v;
  v = m_capacity;
  m_capacity = other.m_capacity;
  other.m_capacity = v;
}

// Null compares like an empty string here and in the two comparisons below.
int DaxString::cmp(const char* other) const { return strcmp(c_str(), other ? other : ""); }

int DaxString::cmpn(const char* other, size_t n) const { return strncmp(c_str(), other ? other : "", n); }

int DaxString::cmpi(const char* other) const { return strcasecmp(c_str(), other ? other : ""); }

// The position returned counts from the beginning of the text, not from start. A start beyond the
// end gives -1, as does a null needle.
int32_t DaxString::find(const char* needle, uint32_t start) const {
  if (!needle || start > m_length) return -1;
  const char* hit = strstr(c_str() + start, needle);
  return hit ? static_cast<int32_t>(hit - c_str()) : -1;
}

VelmoraError DaxString::substr(DaxString* out, uint32_t pos, uint32_t count) const {
  if (!out) return DAXERR_INVALID_ARG;
  if (pos > m_length) pos = m_length;
  if (count > m_length - pos) count = m_length - pos;
  // Copied into a temporary first, so out may be this same string.
  DaxString part;
  VelmoraError err = part.append(c_str() + pos, count);
  if (err) return err;
  out->swap(part);
  return DAX_OK;
}

// Skips blanks, takes one sign and stops at the first non-digit; text without digits gives 0.
// Results outside the 32-bit range are held at its nearest end.
int32_t DaxString::atoi() const {
  const char* p = c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Held at 2147483648, one above INT32_MAX, so that the negative side can still reach
    // INT32_MIN. It also keeps the 64-bit value from overflowing on long digit runs.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Goes through the 64-bit parser and caps the result, so 4294967296 gives 4294967295. A '-' is not
// accepted and gives 0.
uint32_t DaxString::atou32() const {
  uint64_t value = atou64();
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

uint64_t DaxString::atou64() const {
  const char* p = c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying: value * 10 + digit fits exactly when value is at most (UINT64_MAX
    // - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Each character is looked at once, so the '&' of an inserted entity is not escaped again. Calling
// this twice does escape twice: "&" becomes "&amp;" and then "&amp;amp;".
VelmoraError DaxString::xml_escape() {
  DaxString out;
  VelmoraError err = DAX_OK;
  for (uint32_t i = 0; i < m_length && !err; ++i) {
    switch (m_text[i]) {
      case '&': err = out.append("&amp;"); break;
      case '<': err = out.append("&lt;"); break;
      case '>': err = out.append("&gt;"); break;
      case '"': err = out.append("&quot;"); break;
      case '\'': err = out.append("&apos;"); break;
      default: err = out.append(m_text + i, 1);
    }
  }
  if (!err) swap(out);
  return err;
}

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes: C3 A9 turns into
// "%C3%A9". Delimiters such as '/', '&' and '=' are encoded too, so it suits a single value, not a
// whole URL.
VelmoraError DaxString::url_escape() {
  static const char kHex[] = "0123456789ABCDEF";
  DaxString out;
  VelmoraError err = DAX_OK;
  for (uint32_t i = 0; i < m_length && !err; ++i) {
    unsigned char c = static_cast<unsigned char>(m_text[i]);
    if (IsUnreserved(c)) {
      err = out.append(m_text + i, 1);
    } else {
      char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      err = out.append(enc, 3);
    }
  }
  if (!err) swap(out);
  return err;
}

// A '%' without two hex digits after it is kept as ordinary text, so "50%" comes back unchanged. A
// '+' is not turned into a space.
VelmoraError DaxString::url_unescape() {
  DaxString out;
  VelmoraError err = DAX_OK;
  for (uint32_t i = 0; i < m_length && !err; ++i) {
    if (m_text[i] == '%' && i + 2 < m_length) {
      int hi = HexValue(m_text[i + 1]);
      int lo = HexValue(m_text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        char c = static_cast<char>(hi * 16 + lo);
        err = out.append(&c, 1);
        // Skips the two digits; the loop itself steps over the '%'.
        i += 2;
        continue;
      }
    }
    err = out.append(m_text + i, 1);
  }
  if (!err) swap(out);
  return err;
}

VelmoraError DaxString::url_protocol() {
  int32_t sep = SchemeEnd(c_str(), m_length);
  if (sep < 0) return replace_range(0, m_length, "", 0);
  return replace_range(static_cast<uint32_t>(sep), m_length, "", 0);
}

VelmoraError DaxString::remove_protocol() {
  int32_t sep = SchemeEnd(c_str(), m_length);
  if (sep < 0) return DAX_OK;
  // The three extra characters are the "://".
  return replace_range(0, static_cast<uint32_t>(sep) + 3, "", 0);
}

VelmoraError DaxString::remove_url_parameters() {
  int32_t query = find("?");
  if (query < 0) return DAX_OK;
  return replace_range(static_cast<uint32_t>(query), m_length, "", 0);
}

VelmoraError DaxString::get_url_parameter(const char* key, DaxString* value) const {
  if (!key || !value) return DAXERR_INVALID_ARG;
  const char *param, *param_end, *v;
  if (!FindParameter(FindQuery(c_str(), m_length), key, &param, &param_end, &v)) return DAXERR_NOT_FOUND;
  DaxString found;
  VelmoraError err = found.append(v, static_cast<size_t>(param_end - v));
  if (!err) err = found.url_unescape();
  // Stored only after decoding has worked; on an error the caller's value keeps its old content.
  if (!err) value->swap(found);
  return err;
}

VelmoraError DaxString::get_url_option(const char* key, DaxString* value) const {
  if (!key || !value) return DAXERR_INVALID_ARG;
  const char* opts = FindOptionPart(c_str(), m_length);
  if (opts == c_str() + m_length) return DAXERR_NOT_FOUND;
  const char *param, *param_end, *v;
  Query options = {opts + 2, c_str() + m_length, true};
  if (!FindParameter(options, key, &param, &param_end, &v)) return DAXERR_NOT_FOUND;
  DaxString found;
  VelmoraError err = found.append(v, static_cast<size_t>(param_end - v));
  if (!err) err = found.url_unescape();
  if (!err) value->swap(found);
  return err;
}

// The caller's number is left alone when the parameter is missing, but a value without leading
// digits counts as 0.
VelmoraError DaxString::get_url_parameter_int(const char* key, int32_t* value) const {
  if (!value) return DAXERR_INVALID_ARG;
  DaxString text;
  VelmoraError err = get_url_parameter(key, &text);
  if (!err) *value = text.atoi();
  return err;
}

VelmoraError DaxString::get_url_parameter_uint(const char* key, uint32_t* value) const {
  if (!value) return DAXERR_INVALID_ARG;
  DaxString text;
  VelmoraError err = get_url_parameter(key, &text);
  if (!err) *value = text.atou32();
  return err;
}

// Replaces the first occurrence in place and drops later ones: setting a to 9 in "u?a=1&b=2&a=3"
// gives "u?a=9&b=2". A missing key is appended instead. The value is escaped here and a null one
// becomes empty, but the key is written as given.
VelmoraError DaxString::set_url_parameter(const char* key, const char* value) {
  if (!key || !*key) return DAXERR_INVALID_ARG;
  const char *param, *param_end, *v;
  Query query = FindQuery(c_str(), m_length);
  if (!FindParameter(query, key, &param, &param_end, &v)) return append_url_parameter(key, value);
  DaxString escaped;
  VelmoraError err = escaped.assign(value);
  if (!err) err = escaped.url_escape();
  // Rebuild into a copy so that a failure leaves the URL as it was: the text
  // up to the first occurrence, the new value there, then every later
  // parameter except further occurrences of the key.
  DaxString result;
  if (!err) err = result.append(c_str(), static_cast<size_t>(param - c_str()));
  if (!err) err = result.append(key);
  if (!err) err = result.append("=");
  if (!err) err = result.append(escaped.c_str());
  size_t key_length = strlen(key);
  for (const char* p = param_end; !err && p < query.end;) {
    const char* start = p + 1;  // p is at the '&' before the next parameter
    const char* amp = static_cast<const char*>(memchr(start, '&', query.end - start));
    const char* e = amp ? amp : query.end;
    const char* eq = static_cast<const char*>(memchr(start, '=', e - start));
    const char* name_end = eq ? eq : e;
    bool same = static_cast<size_t>(name_end - start) == key_length && memcmp(start, key, key_length) == 0;
    // Copies from p rather than start, so each kept parameter brings along the '&' before it.
    if (!same) err = result.append(p, static_cast<size_t>(e - p));
    p = e;
  }
  // Puts back the option part that follows the query, if there is one.
  if (!err) err = result.append(query.end, static_cast<size_t>(c_str() + m_length - query.end));
  if (!err) swap(result);
  return err;
}

VelmoraError DaxString::set_url_parameter_int(const char* key, int32_t value) {
  // The longest value, "-2147483648", needs 12 bytes with its terminator.
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return set_url_parameter(key, text);
}

VelmoraError DaxString::set_url_parameter_uint(const char* key, uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  return set_url_parameter(key, text);
}

// Adds the parameter without looking for an existing one, so the same key can appear twice;
// set_url_parameter avoids that.
VelmoraError DaxString::append_url_parameter(const char* key, const char* value) {
  if (!key || !*key) return DAXERR_INVALID_ARG;
  DaxString addition;
  VelmoraError err = addition.assign(value);
  if (!err) err = addition.url_escape();
  if (err) return err;
  // The parameter goes to the end of the query, in front of any option part.
  Query query = FindQuery(c_str(), m_length);
  uint32_t at = static_cast<uint32_t>(query.end - c_str());
  const char* sep = !query.has_mark ? "?" : (query.begin == query.end || *(query.end - 1) == '&') ? "" : "&";
  DaxString result;
  err = result.append(c_str(), at);
  if (!err) err = result.append(sep);
  if (!err) err = result.append(key);
  if (!err) err = result.append("=");
  if (!err) err = result.append(addition.c_str());
  if (!err) err = result.append(c_str() + at, m_length - at);
  if (!err) swap(result);
  return err;
}

// Removes every occurrence of the key, working on a copy so that an error midway leaves the URL
// whole.
VelmoraError DaxString::remove_url_parameter(const char* key) {
  if (!key) return DAXERR_INVALID_ARG;
  DaxString result;
  VelmoraError err = result.assign(*this);
  if (err) return err;
  bool removed = false;
  const char *param, *param_end, *v;
  // The query is searched afresh on each pass, because the removal shifts the text the pointers
  // refer to.
  while (FindParameter(FindQuery(result.c_str(), result.m_length), key, &param, &param_end, &v)) {
    uint32_t start = static_cast<uint32_t>(param - result.c_str());
    uint32_t count = static_cast<uint32_t>(param_end - param);
    // Take one separator with the parameter: the following '&', or else the
    // preceding '&' or '?' when it was the last one of the query.
    uint32_t query_end = static_cast<uint32_t>(FindQuery(result.c_str(), result.m_length).end - result.c_str());
    // Removing a from "u?a=1&b=2" takes the '&' behind it and gives "u?b=2". Removing b takes the
    // '&' in front and gives "u?a=1", and a lone parameter takes the '?' with it.
    if (start + count < query_end) {
      ++count;
    } else {
      --start;
      ++count;
    }
    err = result.replace_range(start, count, "", 0);
    if (err) return err;
    removed = true;
  }
  if (!removed) return DAXERR_NOT_FOUND;
  swap(result);
  return DAX_OK;
}

// Splits an address that carries a PATH parameter: ddp receives the part before the first '?', and
// this string becomes the decoded PATH value. Without PATH, ddp is emptied and this string stays
// as it is.
VelmoraError DaxString::remove_ddp(DaxString* ddp) {
  if (!ddp) return DAXERR_INVALID_ARG;
  DaxString path;
  VelmoraError err = get_url_parameter("PATH", &path);
  if (err == DAXERR_NOT_FOUND) {
    ddp->clear();
    return DAX_OK;
  }
  if (err) return err;
  DaxString address;
  err = address.assign(*this);
  if (!err) err = address.remove_url_parameters();
  if (err) return err;
  // Both results are complete by now and swap cannot fail, so the two strings change together or
  // not at all.
  ddp->swap(address);
  swap(path);
  return DAX_OK;
}

VelmoraError DaxString::append_ddp_path(const char* path) { return set_url_parameter("PATH", path); }

VelmoraError DaxString::path(uint32_t n, DaxString* out) const {
  if (!out) return DAXERR_INVALID_ARG;
  const char* begin = c_str();
  const char* end = FindQuery(begin, m_length).begin;
  // FindQuery points behind the '?', which does not belong to the path, so step back over it.
  if (end > begin && *(end - 1) == '?') --end;
  int32_t scheme = SchemeEnd(begin, m_length);
  if (scheme >= 0) begin += scheme + 3;
  uint32_t index = 0;
  const char* p = begin;
  while (p <= end) {
    while (p < end && *p == '/') ++p;
    if (p == end) break;
    const char* slash = static_cast<const char*>(memchr(p, '/', end - p));
    const char* e = slash ? slash : end;
    if (index == n) {
      DaxString part;
      VelmoraError err = part.append(p, static_cast<size_t>(e - p));
      if (!err) out->swap(part);
      return err;
    }
    ++index;
    p = e;
  }
  return DAXERR_NOT_FOUND;
}

VelmoraError DaxString::append_path(const char* component) {
  if (!component) return DAXERR_INVALID_ARG;
  while (*component == '/') ++component;
  int32_t query = find("?");
  uint32_t at = query < 0 ? m_length : static_cast<uint32_t>(query);
  DaxString result;
  VelmoraError err = result.assign(*this);
  // The test of at comes first because m_text may be null when the string is empty.
  bool need_slash = at > 0 && m_text[at - 1] != '/';
  // The slash goes to the old position and at moves past it, ready for the component.
  if (!err && need_slash) err = result.replace_range(at++, 0, "/", 1);
  if (!err) err = result.replace_range(at, 0, component, strlen(component));
  if (!err) swap(result);
  return err;
}

bool DaxString::is_absolute() const {
  // The length test also covers a string without a buffer.
  if (m_length > 0 && m_text[0] == '/') return true;
  return SchemeEnd(c_str(), m_length) >= 0;
}
