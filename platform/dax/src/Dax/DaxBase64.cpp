// DaxString's base64 coder (RFC 4648, section 4).
#include "DaxCharArray.h"
#include "DaxString.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' and blanks too; base64_decode handles those before it asks.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Packs three bytes into a 24-bit word and cuts it into four 6-bit indexes. The bytes 4D 61 give
// the word 4D6100, the indexes 19, 22 and 4, and the text "TWE=". The result is swapped in only on
// success, so a failure leaves out as it was.
VelmoraError DaxString::base64_encode(const void* bytes, size_t count, DaxString* out) {
  if (!out || (!bytes && count)) return DAXERR_INVALID_ARG;
  // At most kDaxArrayMaxBytes / 4 - 1 quads can follow, so the text stays at least four bytes
  // under the limit and the rounding below cannot overflow.
  if (count > (kDaxArrayMaxBytes / 4) * 3 - 3) return DAXERR_OUT_OF_MEMORY;
  DaxString text;
  VelmoraError err = text.reserve((count + 2) / 3 * 4);
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count && !err; i += 3) {
    uint32_t word = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < count) word |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < count) word |= in[i + 2];
    char quad[4] = {kBase64Alphabet[(word >> 18) & 63], kBase64Alphabet[(word >> 12) & 63],
                    i + 1 < count ? kBase64Alphabet[(word >> 6) & 63] : '=',
                    i + 2 < count ? kBase64Alphabet[word & 63] : '='};
    err = text.append(quad, 4);
  }
  if (!err) out->swap(text);
  return err;
}

// Collects four characters at a time, skipping blanks, and turns each full quad into one to three
// bytes. Once the arguments pass, out is emptied first, so it stays empty on bad text.
VelmoraError DaxString::base64_decode(const char* text, size_t length, DaxCharArray* out) {
  if (!out || (!text && length)) return DAXERR_INVALID_ARG;
  out->clear();
  if (length > kDaxArrayMaxBytes) return DAXERR_OUT_OF_MEMORY;
  DaxCharArray bytes(1024);
  VelmoraError err = bytes.reserve(static_cast<uint32_t>(length / 4 * 3 + 3));
  if (err) return err;
  uint32_t quad[4];
  uint32_t filled = 0;
  uint32_t padding = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (IsBase64Blank(c)) continue;
    if (c == '=') {
      // Padding only in the last two places of a quad, and nothing after it.
      if (filled < 2) return DAXERR_CORRUPT;
      ++padding;
      quad[filled++] = 0;
    } else {
      int v = Base64Value(static_cast<unsigned char>(c));
      // A character after '=' in the same quad is refused, as in "TQ=A".
      if (v < 0 || padding) return DAXERR_CORRUPT;
      quad[filled++] = static_cast<uint32_t>(v);
    }
    if (filled < 4) continue;
    uint32_t word = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
    char three[3] = {static_cast<char>(word >> 16), static_cast<char>(word >> 8), static_cast<char>(word)};
    // Bits the padding hides must be zero: one byte string, one text.
    if ((padding == 1 && (quad[2] & 3)) || (padding == 2 && (quad[1] & 15))) return DAXERR_CORRUPT;
    if (padding == 2 && quad[2] != 0) return DAXERR_CORRUPT;
    if ((err = bytes.append(three, 3 - padding))) return err;
    filled = 0;
    if (padding) {
      // Only blanks may follow the padded quad.
      for (size_t j = i + 1; j < length; ++j)
        if (!IsBase64Blank(text[j])) return DAXERR_CORRUPT;
      break;
    }
  }
  // One to three characters are left over: the text was cut short or lacks its padding, as "TWE"
  // does.
  if (filled) return DAXERR_CORRUPT;
  out->swap(bytes);
  return DAX_OK;
}
