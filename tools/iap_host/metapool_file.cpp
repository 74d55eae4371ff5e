#include "metapool_file.h"

#include <ctype.h>

#include <fstream>
#include <vector>

#include "DaxMetaNames.h"
#include "checked_number.h"

namespace {

int MetapoolFileHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The quoted text at the start of value, unescaped; false for a text
/// without its closing quote, with a bad escape or cut short by the dump.
bool MetapoolFileText(const std::string& value, std::string* text, std::string* why) {
  size_t i = 1;
  for (; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] != '\\') {
      *text += value[i];
      continue;
    }
    if (++i >= value.size()) break;
    if (value[i] == '"' || value[i] == '\\') {
      *text += value[i];
    } else if (value[i] == 'x' && i + 2 < value.size() && MetapoolFileHexDigit(value[i + 1]) >= 0 &&
               MetapoolFileHexDigit(value[i + 2]) >= 0) {
      *text += static_cast<char>(MetapoolFileHexDigit(value[i + 1]) * 16 + MetapoolFileHexDigit(value[i + 2]));
      i += 2;
    } else {
      *why = "unknown escape in the text";
      return false;
    }
  }
  if (i >= value.size()) {
    *why = "text without its closing quote";
    return false;
  }
  std::string rest = value.substr(i + 1);
  if (rest.find_first_not_of(" \t") != std::string::npos) {
    *why = rest.compare(0, 3, "...") == 0 ? "text cut short by the dump" : "characters after the text";
    return false;
  }
  return true;
}

/// "<n bytes> HH HH ..." into bytes; false when the count or a byte is
/// wrong or the list was cut short.
bool MetapoolFileBytes(const std::string& value, std::vector<uint8_t>* bytes, uint32_t* type, std::string* why) {
  size_t digits = value.find_first_not_of("0123456789", 1);
  uint32_t count = 0;
  if (digits == std::string::npos || !iap_host_numbers::ParseChecked<uint32_t>(value.substr(1, digits - 1), &count)) {
    *why = "byte count is not a number";
    return false;
  }
  std::string unit = value.substr(digits);
  size_t close = unit.find('>');
  if (close == std::string::npos) {
    *why = "byte count without '>'";
    return false;
  }
  std::string what = unit.substr(0, close);
  if (what == " bytes") {
    *type = DAX_POOL_BINARY;
  } else if (what == " bytes, object") {
    *type = DAX_POOL_OBJECT;
  } else {
    *why = "not '<n bytes>'";
    return false;
  }
  std::string list = unit.substr(close + 1);
  for (size_t i = 0; i < list.size();) {
    if (isspace(static_cast<unsigned char>(list[i]))) {
      ++i;
      continue;
    }
    if (list.compare(i, 3, "...") == 0) {
      *why = "bytes cut short by the dump";
      return false;
    }
    if (i + 1 >= list.size() || MetapoolFileHexDigit(list[i]) < 0 || MetapoolFileHexDigit(list[i + 1]) < 0) {
      *why = "not a hex byte";
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(MetapoolFileHexDigit(list[i]) * 16 + MetapoolFileHexDigit(list[i + 1])));
    i += 2;
  }
  if (bytes->size() != count) {
    *why = "byte count differs from the bytes given";
    return false;
  }
  return true;
}

/// One "KEY[index] = value" line into pool; false with *why.
bool MetapoolFileLine(std::string line, IDaxPool* pool, std::string* why) {
  // The dump escapes every control character; a raw one (a NUL above all)
  // would cut a key or a number short where the pool reads it.
  for (char c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
      *why = "control character in the line";
      return false;
    }
  }
  // A dumped line begins with its position.
  size_t digits = 0;
  while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  if (digits && line.compare(digits, 2, ": ") == 0) line = line.substr(digits + 2);
  size_t open = line.find('[');
  size_t close = line.find("] = ");
  if (open == std::string::npos || close == std::string::npos || close < open || open == 0) {
    *why = "not KEY[index] = value";
    return false;
  }
  std::string key = line.substr(0, open);
  for (char c : key) {
    // What the dump would have to escape cannot be a key read back as it was.
    if (!isgraph(static_cast<unsigned char>(c)) || c == '"' || c == '\\' || c == '=') {
      *why = "key with a character keys do not hold";
      return false;
    }
  }
  std::string index_text = line.substr(open + 1, close - open - 1);
  uint32_t index = 0;
  if (!iap_host_numbers::ParseChecked<uint32_t>(index_text, &index)) {
    *why = "index is not a number";
    return false;
  }
  std::string value = line.substr(close + 4);
  uint32_t known = DaxMetaTypeOf(key.c_str());
  VelmoraError err = DAX_OK;
  if (!value.empty() && value[0] == '"') {
    std::string text;
    if (!MetapoolFileText(value, &text, why)) return false;
    if (known && known != DAX_POOL_STRING) {
      *why = "a text for a key of numbers or bytes";
      return false;
    }
    err = pool->AddString(key.c_str(), index, text.c_str());
  } else if (!value.empty() && value[0] == '<') {
    std::vector<uint8_t> bytes;
    uint32_t type = DAX_POOL_BINARY;
    if (!MetapoolFileBytes(value, &bytes, &type, why)) return false;
    err = pool->AddData(key.c_str(), index, bytes.data(), static_cast<uint32_t>(bytes.size()),
                        type);
  } else {
    // The number is the first word; the dump adds its hex form after it.
    size_t space = value.find(' ');
    std::string rest = space == std::string::npos ? "" : value.substr(space);
    uint64_t number = 0;
    if (!iap_host_numbers::ParseChecked<uint64_t>(value.substr(0, space), &number)) {
      *why = "not a number";
      return false;
    }
    // The dump writes 64-bit values with sixteen hex digits.
    size_t hex = rest.find("(0x");
    bool wide = number > 0xFFFFFFFFull || (hex != std::string::npos && rest.size() - hex == 20) ||
                known == DAX_POOL_UINT64;
    if (known == DAX_POOL_STRING || known == DAX_POOL_BINARY) {
      *why = "a number for a key of texts or bytes";
      return false;
    }
    if (wide && known == DAX_POOL_UINT32) {
      *why = "a number wider than the key's 32 bits";
      return false;
    }
    err = wide ? pool->AddUint64(key.c_str(), index, number)
               : pool->AddUint32(key.c_str(), index, static_cast<uint32_t>(number));
  }
  if (err) {
    *why = "the pool refused the item (" + std::to_string(err) + ")";
    return false;
  }
  return true;
}

}  // namespace

VelmoraError ReadMetapoolText(std::istream& in, IDaxPool* pool, std::string* error) {
  if (!pool) return DAXERR_INVALID_ARG;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line.compare(0, 9, "metapool ") == 0) continue;  // the dump's head and restart lines
    std::string why;
    if (!MetapoolFileLine(line, pool, &why)) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return DAXERR_INVALID_ARG;
    }
  }
  return DAX_OK;
}

VelmoraError ReadMetapoolFile(const char* path, IDaxPool* pool, std::string* error) {
  std::ifstream in(path ? path : "");
  if (!in) {
    if (error) *error = std::string("cannot read ") + (path ? path : "(null)");
    return DAXERR_INVALID_ARG;
  }
  return ReadMetapoolText(in, pool, error);
}
