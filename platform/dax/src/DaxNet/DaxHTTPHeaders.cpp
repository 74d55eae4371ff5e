/*
 * Stores the first line of an HTTP message and its fields, in the order they were added and with
 * repeats kept. The storage is created by the first SetStatusLine or Add and freed by RemoveAll or
 * the destructor; until then the getters answer as for an empty record. AddFormat, SetDate and the
 * product setters all end in Add, so its checks cover every field. Returned text pointers belong
 * to the record and must not be used after it is changed.
 */
#include "DaxHTTPHeaders.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

struct DaxHTTPHeaders::Fields {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> fields;
};

namespace {

// A field name or value with a line break would let its writer start a
// header (or a body) of its own: such texts are refused.
bool HasLineBreak(const char* text) {
  for (const char* p = text; *p; ++p)
    if (*p == '\r' || *p == '\n') return true;
  return false;
}

}  // namespace

DaxHTTPHeaders::DaxHTTPHeaders() : m_fields(nullptr) {}

DaxHTTPHeaders::~DaxHTTPHeaders() { delete m_fields; }

VelmoraError DaxHTTPHeaders::SetStatusLine(const char* line) {
  if (!line || HasLineBreak(line)) return DAXERR_INVALID_ARG;
  try {
    if (!m_fields) m_fields = new Fields;
    m_fields->first_line = line;
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

const char* DaxHTTPHeaders::GetStatusLine() const { return m_fields ? m_fields->first_line.c_str() : ""; }

// Takes exactly three digits after the first blank: "HTTP/1.1 404 Not Found" gives 404, while
// "HTTP/1.1 2000" and a request line give 0.
int DaxHTTPHeaders::GetStatusCode() const {
  const char* line = GetStatusLine();
  if (strncasecmp(line, "HTTP/", 5) != 0) return 0;
  const char* blank = strchr(line, ' ');
  if (!blank) return 0;
  int code = 0;
  for (int i = 1; i <= 3; ++i) {
    char c = blank[i];
    // The terminator is no digit either, so a line that is too short returns before anything past
    // its end is read.
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return (blank[4] == '\0' || blank[4] == ' ') ? code : 0;
}

VelmoraError DaxHTTPHeaders::Add(const char* name, const char* value) {
  // A colon inside a name would move the border between name and value for whoever reads the
  // field.
  if (!name || !*name || !value || HasLineBreak(name) || HasLineBreak(value) || strchr(name, ':'))
    return DAXERR_INVALID_ARG;
  try {
    if (!m_fields) m_fields = new Fields;
    m_fields->fields.emplace_back(name, value);
  } catch (const std::bad_alloc&) {
    return DAXERR_OUT_OF_MEMORY;
  }
  return DAX_OK;
}

VelmoraError DaxHTTPHeaders::AddFormat(const char* name, const char* fmt, ...) {
  if (!fmt) return DAXERR_INVALID_ARG;
  va_list args;
  va_start(args, fmt);
  char* value = nullptr;
  int n = vasprintf(&value, fmt, args);
  va_end(args);
  if (n < 0) return DAXERR_OUT_OF_MEMORY;
  VelmoraError err = Add(name, value);
  // vasprintf allocated the text; it is freed whether Add took the field or refused it.
  free(value);
  return err;
}

// Finds the first field of that name in any case; repeats are reached through Count, NameAt and
// ValueAt.
const char* DaxHTTPHeaders::Get(const char* name) const {
  if (!name || !m_fields) return nullptr;
  for (const auto& f : m_fields->fields)
    if (strcasecmp(f.first.c_str(), name) == 0) return f.second.c_str();
  return nullptr;
}

VelmoraError DaxHTTPHeaders::Remove(const char* name) {
  if (!name) return DAXERR_INVALID_ARG;
  if (!m_fields) return DAXERR_NOT_FOUND;
  size_t before = m_fields->fields.size();
  auto& v = m_fields->fields;
  // Walks backwards so that an erase does not shift entries still to be visited; all repeats of
  // the name go.
  for (size_t i = v.size(); i-- > 0;)
    if (strcasecmp(v[i].first.c_str(), name) == 0) v.erase(v.begin() + static_cast<long>(i));
  return v.size() == before ? DAXERR_NOT_FOUND : DAX_OK;
}

// Drops the first line along with the fields.
void DaxHTTPHeaders::RemoveAll() {
  delete m_fields;
  m_fields = nullptr;
}

uint32_t DaxHTTPHeaders::Count() const { return m_fields ? static_cast<uint32_t>(m_fields->fields.size()) : 0; }

const char* DaxHTTPHeaders::NameAt(uint32_t i) const {
  // Count is 0 without storage, so the range test also covers a null m_fields.
  return i < Count() ? m_fields->fields[i].first.c_str() : nullptr;
}

const char* DaxHTTPHeaders::ValueAt(uint32_t i) const {
  return i < Count() ? m_fields->fields[i].second.c_str() : nullptr;
}

VelmoraError DaxHTTPHeaders::SetDate() {
  char text[64];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  // IMF-fixdate in English whatever the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900, so 125 prints as 2025; tm_mon starts at 0 and fits the table as it
  // is.
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
           kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Add appends and does not replace: a second call leaves two DATE fields, and the setters below
  // behave alike.
  return Add("DATE", text);
}

const char* DaxHTTPHeaders::ProductTokens() { return "Linux/1.0 UPnP/1.0 Velmora-DLNA/1.0"; }

VelmoraError DaxHTTPHeaders::SetUserAgentDLNA() { return Add("USER-AGENT", ProductTokens()); }

VelmoraError DaxHTTPHeaders::SetServer() { return Add("SERVER", ProductTokens()); }
