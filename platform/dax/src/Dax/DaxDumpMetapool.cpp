/*
 * Writes a pool's items as numbered text lines to a stream, one header line and then one line per
 * item. The pool can change between calls, so the item's stamp from GetItem goes back to the pool
 * when Describe fetches the value. If the pool reports a change, or a position no longer exists,
 * the pass is dropped and begins again at the first item. Lines already written stay in the
 * output, and a notice separates them from the new pass. The first other error ends the dump and
 * is returned.
 */
#include "DaxDumpMetapool.h"

#include <stdio.h>

#include <new>
#include <string>

namespace {

constexpr size_t kTextLimit = 256;
constexpr uint32_t kBytesShown = 32;
constexpr int kMaxRestarts = 8;

// A text with its control characters, quotes and backslashes escaped: what
// a device or a configuration put there must not break the line or the log
// it goes to. Cut after kTextLimit bytes (*cut tells).
std::string Escaped(const char* text, bool* cut) {
  std::string out;
  size_t n = 0;
  *cut = false;
  // Bytes are read as unsigned so that 0x80 and above, as in UTF-8 text, pass through unchanged
  // instead of comparing below 0x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p, ++n) {
    // The limit counts source bytes, not output: 256 control characters become 1024 characters. A
    // text of exactly 256 bytes ends the loop first and is not marked as cut.
    if (n == kTextLimit) {
      *cut = true;
      return out;
    }
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20 || *p == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", *p);
      out += hex;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

std::string Quoted(const char* text) {
  bool cut = false;
  std::string inner = Escaped(text, &cut);
  return "\"" + inner + (cut ? "\"..." : "\"");
}

// The value of one item, or the pool's error (40 included).
VelmoraError Describe(IDaxPool* pool, const DaxString& key, uint32_t stamp, uint32_t index, uint32_t type,
                      std::string* text) {
  // The longest text is a 64-bit value: 20 digits, " (0x", 16 hex digits and ")" make 41
  // characters plus the terminator.
  char buffer[64];
  switch (type) {
    case DAX_POOL_STRING: {
      DaxString value;
      VelmoraError err = pool->GetString(key.c_str(), stamp, index, &value);
      if (err) return err;
      *text = Quoted(value.c_str());
      return DAX_OK;
    }
    case DAX_POOL_UINT32: {
      uint32_t value = 0;
      VelmoraError err = pool->GetUint32(key.c_str(), stamp, index, &value);
      if (err) return err;
      snprintf(buffer, sizeof buffer, "%u (0x%08X)", value, value);
      *text = buffer;
      return DAX_OK;
    }
    case DAX_POOL_UINT64: {
      uint64_t value = 0;
      VelmoraError err = pool->GetUint64(key.c_str(), stamp, index, &value);
      if (err) return err;
      snprintf(buffer, sizeof buffer, "%llu (0x%016llX)", static_cast<unsigned long long>(value),
               static_cast<unsigned long long>(value));
      *text = buffer;
      return DAX_OK;
    }
    case DAX_POOL_BINARY:
    case DAX_POOL_OBJECT: {
      IDaxBlob* blob = nullptr;
      VelmoraError err = pool->GetData(key.c_str(), stamp, index, &blob);
      if (err) return err;
      uint32_t size = blob->GetSize();
      const unsigned char* bytes = static_cast<const unsigned char*>(blob->GetData());
      snprintf(buffer, sizeof buffer, "<%u bytes%s>", size, type == DAX_POOL_OBJECT ? ", object" : "");
      *text = buffer;
      for (uint32_t i = 0; i < size && i < kBytesShown; ++i) {
        snprintf(buffer, sizeof buffer, " %02X", bytes[i]);
        *text += buffer;
      }
      if (size > kBytesShown) *text += " ...";
      blob->Release();
      return DAX_OK;
    }
    // An unknown type still succeeds with a placeholder, so one such item does not end the dump.
    default:
      snprintf(buffer, sizeof buffer, "<type %u>", type);
      *text = buffer;
      return DAX_OK;
  }
}

}  // namespace

VelmoraError DaxDumpMetapool(IDaxPool* pool, IDaxTextStream* out) {
  if (!pool || !out) return DAXERR_INVALID_ARG;
  try {
    // Counts from 0 to 8 inclusive: one first pass and up to eight restarts, then DAXERR_CHANGED.
    for (int attempt = 0; attempt <= kMaxRestarts; ++attempt) {
      if (attempt) out->WriteLine("metapool changed, dump restarted");
      uint32_t count = 0;
      VelmoraError err = pool->GetItemCount(&count);
      if (err) return err;
      char head[64];
      snprintf(head, sizeof head, "metapool %p: %u items", static_cast<void*>(pool), count);
      out->WriteLine(head);
      bool changed = false;
      DaxString key;
      // Pool positions start at 1; a count of 0 leaves just the header line and succeeds.
      for (uint32_t position = 1; position <= count && !changed; ++position) {
        uint32_t stamp = 0, index = 0, type = 0;
        err = pool->GetItem(position, &key, &stamp, &index, &type);
        if (err == DAXERR_NOT_FOUND) {
          changed = true;  // items went away since the count was read
          break;
        }
        if (err) return err;
        std::string value;
        err = Describe(pool, key, stamp, index, type, &value);
        if (err == DAXERR_CHANGED) {
          changed = true;
          break;
        }
        if (err) return err;
        bool cut = false;
        // Gives lines such as 3: name[1] = "abc", where 3 is the position and 1 the item's index
        // under its key.
        std::string line = std::to_string(position) + ": " + Escaped(key.c_str(), &cut) + "[" +
                           std::to_string(index) + "] = " + value;
        out->WriteLine(line.c_str());
      }
      if (!changed) return DAX_OK;
    }
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAXERR_CHANGED;
}
