/*
 * Stores options as name and value strings in a map behind a mutex, and loads them from text with
 * one "name = value" per line. DaxParseOptions first collects and checks all lines, then passes
 * them to SetOption in order, so a malformed line changes nothing and a repeated name ends with
 * its last value.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "DaxSingleInterfaceObject.h"
#include "IDaxOptions.h"

namespace {

class DaxOptions final : public DaxSingleInterfaceObject<IDaxOptions> {
 public:
  VelmoraError GetOption(const char* name, DaxString* value) override {
    if (!name || !value) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(name);
    if (it == m_values.end()) return DAXERR_NOT_FOUND;
    // Copied while the lock is held, because another thread's SetOption could change or erase the
    // stored string.
    return value->assign(it->second.c_str());
  }
  // The fallback is used only for a null or missing name. A stored "12ms" gives 12, and a text
  // without leading digits gives 0.
  int64_t GetOptionInt(const char* name, int64_t fallback) override {
    if (!name) return fallback;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_values.find(name);
    if (it == m_values.end()) return fallback;
    return strtoll(it->second.c_str(), nullptr, 10);
  }
  // A null value removes the option, and removing one that is not there still returns DAX_OK.
  VelmoraError SetOption(const char* name, const char* value) override {
    if (!name) return DAXERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      if (value)
        m_values[name] = value;
      else
        m_values.erase(name);
    } catch (const std::bad_alloc&) {
      return DAXERR_OUT_OF_MEMORY;
    }
    return DAX_OK;
  }

 private:
  std::mutex m_mutex;  // guards m_values
  std::map<std::string, std::string> m_values;
};

}  // namespace

VelmoraError DaxCreateOptions(IDaxOptions** options) {
  if (!options) return DAXERR_INVALID_ARG;
  *options = new (std::nothrow) DaxOptions;
  return *options ? DAX_OK : DAXERR_OUT_OF_MEMORY;
}

namespace {

constexpr size_t kMaxOptionsText = 1024 * 1024;
constexpr size_t kMaxOptionsLine = 4096;

// '\r' counts as blank so that lines ending in CRLF lose it before HasControl would refuse it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trimmed(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

bool HasControl(const std::string& text, bool blanks_too) {
  // Reading as unsigned char lets UTF-8 bytes from 0x80 up pass; as negative chars they would fall
  // below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
    if (blanks_too && c == ' ') return true;
  }
  return false;
}

}  // namespace

// *error_line is the 1-based number of a malformed line, and stays 0 for errors not tied to a
// line. If SetOption fails, the settings before it remain applied.
VelmoraError DaxParseOptions(IDaxOptions* options, const char* text, size_t length, uint32_t* error_line) {
  if (error_line) *error_line = 0;
  if (!options || (!text && length)) return DAXERR_INVALID_ARG;
  if (length > kMaxOptionsText) return DAXERR_CORRUPT;
  try {
    std::vector<std::pair<std::string, std::string>> settings;
    uint32_t number = 0;
    for (const char* line = text; line < text + length;) {
      const char* end = static_cast<const char*>(memchr(line, '\n', text + length - line));
      if (!end) end = text + length;
      ++number;
      std::string whole = Trimmed(line, end);
      const char* next = end + 1;
      // Measures the raw line, so surrounding blanks and comments count towards the limit.
      if (static_cast<size_t>(end - line) > kMaxOptionsLine) {
        if (error_line) *error_line = number;
        return DAXERR_CORRUPT;
      }
      line = next;
      if (whole.empty() || whole[0] == '#') continue;
      // Splits at the first '=': "a = b=c" gives the name "a" and the value "b=c".
      size_t equals = whole.find('=');
      if (equals == std::string::npos) {
        if (error_line) *error_line = number;
        return DAXERR_CORRUPT;
      }
      std::string name = Trimmed(whole.data(), whole.data() + equals);
      std::string value = Trimmed(whole.data() + equals + 1, whole.data() + whole.size());
      if (name.empty() || HasControl(name, true) || HasControl(value, false)) {
        if (error_line) *error_line = number;
        return DAXERR_CORRUPT;
      }
      settings.emplace_back(std::move(name), std::move(value));
    }
    for (const auto& s : settings) {
      VelmoraError err = options->SetOption(s.first.c_str(), s.second.c_str());
      if (err) return err;
    }
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}
